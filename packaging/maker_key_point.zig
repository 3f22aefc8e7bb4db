// Whether each maker's key given (64 hex digits, its raw 32 bytes) is a key a
// signature can be checked against: a canonical encoding of a point on the
// curve, neither the identity nor of small order. The checks are Zig's
// standard library's own, those the programs' verifier makes before it
// accepts a signature: a key that fails one here would refuse every file.
// One line a key, "ok" or why not; exit status 1 when any key fails.
const std = @import("std");
const Curve = std.crypto.ecc.Edwards25519;

fn judge(text: []const u8) []const u8 {
    var key: [32]u8 = undefined;
    const bytes = std.fmt.hexToBytes(&key, text) catch return "not 32 bytes in hex";
    if (bytes.len != key.len) return "not 32 bytes in hex";
    Curve.rejectNonCanonical(key) catch return "not a canonical encoding of a point";
    const point = Curve.fromBytes(key) catch return "not a point on the curve";
    point.rejectIdentity() catch return "a point of small order";
    point.rejectLowOrder() catch return "a point of small order";
    return "ok";
}

pub fn main() !void {
    var arena = std.heap.ArenaAllocator.init(std.heap.page_allocator);
    defer arena.deinit();
    const args = try std.process.argsAlloc(arena.allocator());
    const out = std.io.getStdOut().writer();
    var all_good = true;
    for (args[1..]) |arg| {
        const verdict = judge(arg);
        all_good = all_good and std.mem.eql(u8, verdict, "ok");
        try out.print("{s}\n", .{verdict});
    }
    if (!all_good) std.process.exit(1);
}
