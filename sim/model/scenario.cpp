// Reading a scenario file.
#include "model/scenario.h"

#include <sstream>

namespace sim {
namespace {

// Base 0 lets a number be written as hex with "0x", octal with a leading "0", or decimal; the
// whole string must be used, so "12ab" fails, and an overflowing or digitless string makes stoull
// throw, which is caught as false.
bool to_u64(const std::string& s, uint64_t& v) {
    if (s.empty()) return false;
    try {
        size_t used = 0;
        v = std::stoull(s, &used, 0);
        return used == s.size();
    } catch (...) {
        return false;
    }
}

// A value above 32 bits is refused rather than cut down.
bool to_u32(const std::string& s, uint32_t& v) {
    uint64_t w;
    if (!to_u64(s, w) || w > 0xFFFFFFFFu) return false;
    v = static_cast<uint32_t>(w);
    return true;
}

// Each word from `from` on is read as hex with "0x" put in front, so "7F" gives 127 and "0x7F"
// fails; a word above 255 fails, and no words at all gives an empty `out` and true.
bool to_bytes(const std::vector<std::string>& words, size_t from, std::vector<uint8_t>& out) {
    out.clear();
    for (size_t i = from; i < words.size(); ++i) {
        uint32_t v;
        if (!to_u32("0x" + words[i], v) || v > 255) return false;
        out.push_back(static_cast<uint8_t>(v));
    }
    return true;
}

// The split is at the first dot, so "1.5" gives 1 and 5, while "15" and "1.5.2" fail; each part
// goes through to_u32, so "1.010" reads the minor as octal 8.
bool to_version(const std::string& s, uint8_t& major, uint8_t& minor) {
    const size_t dot = s.find('.');
    uint32_t a, b;
    if (dot == std::string::npos || !to_u32(s.substr(0, dot), a) || !to_u32(s.substr(dot + 1), b) ||
        a > 255 || b > 255) {
        return false;
    }
    major = static_cast<uint8_t>(a);
    minor = static_cast<uint8_t>(b);
    return true;
}

}  // namespace

// Settings are written into `sc` as they are read, so a later line overrides an earlier one, map
// entries add up, and a failing parse can leave `sc` partly changed.
bool parse_scenario(const std::string& text, Scenario& sc, std::string& error) {
    std::istringstream lines(text);
    std::string line;
    int number = 0;
    while (std::getline(lines, line)) {
        ++number;
        // Everything after the first '#' is dropped, so a path with '#' in it cannot be given.
        const size_t hash = line.find('#');
        if (hash != std::string::npos) line.resize(hash);
        std::istringstream in(line);
        std::vector<std::string> w;
        for (std::string word; in >> word;) w.push_back(word);
        if (w.empty()) continue;
        const std::string& key = w[0];
        const size_t n = w.size();
        uint32_t a = 0, b = 0, c = 0;
        bool ok = true;
        // Reads word i as a 32-bit number and fails when it is missing; words after it are not
        // checked, so "restart_ms 30 40" is accepted.
        auto u = [&](size_t i, uint32_t& v) { return i < n && to_u32(w[i], v); };
        if (key == "bootloader") {
            ok = n == 2 && to_version(w[1], sc.boot_major, sc.boot_minor);
        } else if (key == "installed") {
            // An unreadable version still sets `installed`, but the line then fails and parsing
            // stops.
            if (n == 2 && w[1] == "none") {
                sc.installed = false;
            } else {
                ok = n == 2 && to_version(w[1], sc.main_major, sc.main_minor);
                sc.installed = true;
            }
        } else if (key == "start_in_bootloader") {
            sc.start_in_bootloader = true;
        } else if (key == "restart_ms") { ok = u(1, sc.restart_ms);
        } else if (key == "turnaround_us") { ok = u(1, sc.turnaround_us);
        } else if (key == "erase_ack_ms") { ok = u(1, sc.erase_ack_ms);
        } else if (key == "erase_ms") { ok = u(1, sc.erase_ms);
        } else if (key == "program_ms") { ok = u(1, sc.program_ms);
        } else if (key == "flash_size") { ok = u(1, sc.flash_size);
        } else if (key == "idle_reset_ms") { ok = u(1, sc.idle_reset_ms);
        } else if (key == "handshake_ignore") { ok = u(1, sc.handshake_ignore);
        } else if (key == "handshake_delay_ms") { ok = u(1, sc.handshake_delay_ms);
        } else if (key == "handshake_reply") {
            // The custom flag is set even for an empty byte list, which is accepted.
            sc.handshake_custom = true;
            ok = to_bytes(w, 1, sc.handshake_reply);
        } else if (key == "version_missing") {
            sc.version_missing = true;
        } else if (key == "version_reply") {
            sc.version_custom = true;
            ok = to_bytes(w, 1, sc.version_reply);
        } else if (key == "erase_ack") {
            sc.erase_ack_custom = true;
            ok = to_bytes(w, 1, sc.erase_ack_reply);
        } else if (key == "erase_done") {
            sc.erase_done_custom = true;
            ok = to_bytes(w, 1, sc.erase_done_reply);
        } else if (key == "echo_corrupt") {
            // The entry is stored before `ok` is checked; a bad line then ends the parse anyway.
            ok = u(1, a) && u(2, b) && b < 512;
            sc.echo_corrupt[a] = b;
        } else if (key == "echo_truncate") {
            ok = u(1, a) && u(2, b) && b < 512;
            sc.echo_truncate[a] = b;
        } else if (key == "echo_pause") {
            ok = u(1, a) && u(2, b) && u(3, c) && b < 512;
            sc.echo_pause[a] = {b, c};
        } else if (key == "echo_delay_ms") {
            ok = u(1, a) && u(2, b);
            sc.echo_delay_ms[a] = b;
        } else if (key == "reject") {
            ok = u(1, a) && u(2, b);
            sc.reject[a] = b;
        } else if (key == "reply_missing") {
            ok = u(1, a);
            sc.reply_missing[a] = true;
        } else if (key == "no_device") {
            sc.no_device = true;
        } else if (key == "latency_ms") { ok = u(1, sc.latency_ms);
        } else if (key == "latency_model") {
            // Only the exact words "on" and "off" are accepted.
            ok = n == 2 && (w[1] == "on" || w[1] == "off");
            sc.latency_model = ok && w[1] == "on";
        } else if (key == "latency_call") {
            ok = n == 2 && (w[1] == "on" || w[1] == "off");
            sc.latency_call = ok && w[1] == "on";
        } else if (key == "short_writes") { ok = u(1, sc.short_writes);
        } else if (key == "fail_call") {
            // k must be at least 1, since Adapter::begin counts a call before comparing; pairs for
            // one name are all kept, and begin uses the first whose k matches.
            ok = n == 4 && u(2, a) && u(3, b) && a > 0;
            sc.fail_call[w[1]].push_back({a, b});
        } else if (key == "abort_call" || key == "hang_call") {
            // A later line for the same name replaces the earlier count.
            ok = n == 3 && u(2, a) && a > 0;
            (key == "abort_call" ? sc.abort_call : sc.hang_call)[w[1]] = a;
        } else if (key == "list_ms") { ok = u(1, sc.list_ms);
        } else if (key == "unplug_at_byte") {
            // Zero is refused because the adapter reads zero as never.
            ok = n == 2 && to_u64(w[1], sc.unplug_at_byte) && sc.unplug_at_byte > 0;
        } else if (key == "unplug_at_call") {
            ok = n == 2 && to_u64(w[1], sc.unplug_at_call) && sc.unplug_at_call > 0;
        } else if (key == "transcript") {
            ok = n == 2;
            if (ok) sc.transcript_path = w[1];
        } else if (key == "flash") {
            ok = n == 2;
            if (ok) sc.flash_path = w[1];
        } else if (key == "shared_adapter") {
            ok = n == 2;
            if (ok) sc.shared_adapter = w[1];
        } else if (key == "close_ms") { ok = u(1, sc.close_ms);
        } else {
            // An unknown key ends the parse at once, naming its line, counted from 1.
            error = "line " + std::to_string(number) + ": unknown setting '" + key + "'";
            return false;
        }
        if (!ok) {
            // The line is quoted as it was after the comment was cut off.
            error = "line " + std::to_string(number) + ": cannot read '" + line + "'";
            return false;
        }
    }
    return true;
}

}  // namespace sim
