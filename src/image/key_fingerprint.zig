// A key's fingerprint, as the programs show it and MAKER-KEYS.txt lists it:
// the SHA-256 of the key's DER form (its X.509 SubjectPublicKeyInfo), from
// Zig's standard library, the same in every target.
const std = @import("std");
const Sha256 = std.crypto.hash.sha2.Sha256;

// Nothing here panics in a release build; the standard handler would pull in
// stack traces and a writer for them.
pub fn panic(_: []const u8, _: ?*std.builtin.StackTrace, _: ?usize) noreturn {
    @trap();
}

// SubjectPublicKeyInfo of an Ed25519 key (RFC 8410): this prefix, then the
// 32 key bytes.
const spki_prefix = [_]u8{ 0x30, 0x2a, 0x30, 0x05, 0x06, 0x03, 0x2b, 0x65, 0x70, 0x03, 0x21, 0x00 };

// The SHA-256 of public_key's DER form, into `digest`.
export fn pel_key_fingerprint(public_key: *const [32]u8, digest: *[32]u8) void {
    var h = Sha256.init(.{});
    h.update(&spki_prefix);
    h.update(public_key);
    h.final(digest);
}
