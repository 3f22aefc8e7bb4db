// The maker's side of Ed25519 for pelfwu, from Zig's standard library: a new
// key from the system's random source, the public half of a key, signing, and
// the SHA-256 that names a key. Signing is deterministic (RFC 8032), so a
// file signed here and by `openssl pkeyutl -sign` carries the same bytes.
const std = @import("std");
const Ed25519 = std.crypto.sign.Ed25519;

pub fn panic(_: []const u8, _: ?*std.builtin.StackTrace, _: ?usize) noreturn {
    @trap();
}

// 32 bytes for a new private key; 0 when the system gave none.
export fn pel_ed25519_new_seed(seed: *[32]u8) c_int {
    std.os.getrandom(seed) catch return 0;
    return 1;
}

// The public key of the private key `seed`; 0 for a seed that makes none.
export fn pel_ed25519_public_key(seed: *const [32]u8, public_key: *[32]u8) c_int {
    const pair = Ed25519.KeyPair.create(seed.*) catch return 0;
    public_key.* = pair.public_key.toBytes();
    return 1;
}

// The signature of the `length` bytes at `message` by the private key `seed`.
export fn pel_ed25519_sign(seed: *const [32]u8, message: [*]const u8, length: usize, signature: *[64]u8) c_int {
    const pair = Ed25519.KeyPair.create(seed.*) catch return 0;
    const sig = pair.sign(message[0..length], null) catch return 0;
    signature.* = sig.toBytes();
    return 1;
}

export fn pel_sha256(data: [*]const u8, length: usize, digest: *[32]u8) void {
    std.crypto.hash.sha2.Sha256.hash(data[0..length], digest, .{});
}
