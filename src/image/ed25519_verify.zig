// Ed25519 signature verification for the update file, from Zig's standard
// library, so that every target (Windows, Linux, the browser's module) checks
// signatures with the same well-kept code. Verification is strict: a
// non-canonical S, R or public key, and an identity or small-order key or R,
// never pass.
const std = @import("std");
const Ed25519 = std.crypto.sign.Ed25519;

// Nothing here panics in a release build; the standard handler would pull in
// stack traces and a writer for them.
pub fn panic(_: []const u8, _: ?*std.builtin.StackTrace, _: ?usize) noreturn {
    @trap();
}

// 1 when `signature` is public_key's signature of the `length` bytes at
// `message`, else 0.
export fn pel_ed25519_verify(public_key: *const [32]u8, message: [*]const u8, length: usize, signature: *const [64]u8) c_int {
    const key = Ed25519.PublicKey.fromBytes(public_key.*) catch return 0;
    Ed25519.Signature.fromBytes(signature.*).verify(message[0..length], key) catch return 0;
    return 1;
}
