// Ed25519 signature verification for the update file, from Zig's standard
// library, so that every target (Windows, Linux, the browser's module) checks
// signatures with the same well-kept code. It accepts no signature that
// OpenSSL 3 rejects, and refuses more:
// - a non-canonical S (S >= L) or R, and an R or public key that is no point
//   of the curve, as OpenSSL does; a non-canonical public key too;
// - a signature whose equation holds only once multiplied by the cofactor:
//   [S]B = R + [k]A must hold exactly, as OpenSSL checks it (the standard
//   library's verify() takes the cofactored form);
// - a public key or an R of small order (the identity included), which
//   OpenSSL takes: with such a key a signature says nothing of who made it.
const std = @import("std");
const Ed25519 = std.crypto.sign.Ed25519;
const Curve = std.crypto.ecc.Edwards25519;

// Nothing here panics in a release build; the standard handler would pull in
// stack traces and a writer for them.
pub fn panic(_: []const u8, _: ?*std.builtin.StackTrace, _: ?usize) noreturn {
    @trap();
}

// 1 when `signature` is public_key's signature of the `length` bytes at
// `message`, else 0.
export fn pel_ed25519_verify(public_key: *const [32]u8, message: [*]const u8, length: usize, signature: *const [64]u8) c_int {
    const key = Ed25519.PublicKey.fromBytes(public_key.*) catch return 0;
    const sig = Ed25519.Signature.fromBytes(signature.*);
    const a = Curve.fromBytes(public_key.*) catch return 0;
    a.rejectLowOrder() catch return 0;
    const r = Curve.fromBytes(sig.r) catch return 0;
    r.rejectLowOrder() catch return 0;
    // Checks S and R canonical and hashes R, A and the message.
    var verifier = sig.verifier(key) catch return 0;
    verifier.update(message[0..length]);
    var hram64: [64]u8 = undefined;
    verifier.h.final(&hram64);
    const k = Curve.scalar.reduce64(hram64);
    const sb_ka = Curve.basePoint.mulDoubleBasePublic(verifier.s, verifier.a.neg(), k) catch return 0;
    // R is canonical, so its encoding is the one of [S]B - [k]A exactly when
    // the points are equal.
    if (!std.mem.eql(u8, &sb_ka.toBytes(), &sig.r)) return 0;
    return 1;
}
