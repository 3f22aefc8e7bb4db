// SHA-256 from Zig's standard library: how pelstation's child knows that the
// file it was given is, byte for byte, the one its parent checked.
const std = @import("std");

pub fn panic(_: []const u8, _: ?*std.builtin.StackTrace, _: ?usize) noreturn {
    @trap();
}

// The SHA-256 digest of the `length` bytes at `data`, into `digest`.
export fn pel_sha256(data: [*]const u8, length: usize, digest: *[32]u8) void {
    std.crypto.hash.sha2.Sha256.hash(data[0..length], digest, .{});
}
