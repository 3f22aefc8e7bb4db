// A device's record as a JSON line. Strings are escaped as JSON wants them;
// bytes above 0x7F pass unchanged (names are UTF-8).
#include "station_report.h"

#include <cstdio>
#include <cstring>

namespace {

struct Out {
    char* at;
    size_t left;
    bool fits = true;
};

void put(Out& o, const char* text) {
    const size_t n = std::strlen(text);
    if (n >= o.left) {
        o.fits = false;
        return;
    }
    std::memcpy(o.at, text, n + 1);
    o.at += n;
    o.left -= n;
}

void put_string(Out& o, const char* text) {
    put(o, "\"");
    for (const unsigned char* p = reinterpret_cast<const unsigned char*>(text); *p != 0; ++p) {
        char piece[8];
        if (*p == '"' || *p == '\\') {
            std::snprintf(piece, sizeof piece, "\\%c", *p);
        } else if (*p < 0x20) {
            std::snprintf(piece, sizeof piece, "\\u%04x", *p);
        } else {
            piece[0] = static_cast<char>(*p);
            piece[1] = '\0';
        }
        put(o, piece);
    }
    put(o, "\"");
}

void put_field(Out& o, const char* name) {
    put(o, o.at[-1] == '{' ? "\"" : ",\"");
    put(o, name);
    put(o, "\":");
}

void put_version(Out& o, const char* name, int major, int minor) {
    put_field(o, name);
    char text[16];
    if (major < 0) {
        put(o, "null");
        return;
    }
    if (major == 255 && minor == 255) {
        put(o, "\"none\"");
        return;
    }
    std::snprintf(text, sizeof text, "\"%d.%d\"", major, minor);
    put(o, text);
}

void put_number(Out& o, const char* name, unsigned long long value) {
    put_field(o, name);
    char text[24];
    std::snprintf(text, sizeof text, "%llu", value);
    put(o, text);
}

// A number, or null for -1; Windows' exit codes such as 0xC0000005 are
// unsigned.
void put_integer(Out& o, int value) {
    char text[16];
    if (value == -1) {
        put(o, "null");
        return;
    }
    std::snprintf(text, sizeof text, "%u", static_cast<unsigned>(value));
    put(o, text);
}

}  // namespace

void json_string(const char* text, char* out, size_t size) {
    if (size < 3) return;
    out[0] = '\0';
    Out o{out, size};
    put_string(o, text);
    if (!o.fits) std::snprintf(out, size, "\"\"");
}

bool record_json(const DeviceRecord& r, char* line, size_t size) {
    if (size < 2) return false;
    line[0] = '{';
    line[1] = '\0';
    Out o{line + 1, size - 1};
    put_number(o, "schema", RECORD_SCHEMA);
    put_field(o, "run");
    put_string(o, r.run);
    put_field(o, "host");
    put_string(o, r.host);
    put_field(o, "time");
    put_string(o, r.time);
    put_field(o, "serial");
    put_string(o, r.serial);
    put_field(o, "adapter_path");
    put_string(o, r.path);
    put_field(o, "location");
    put_string(o, r.location);
    put_version(o, "bootloader", r.boot_major, r.boot_minor);
    put_version(o, "installed_before", r.before_major, r.before_minor);
    put_version(o, "installed_after", r.after_major, r.after_minor);
    put_field(o, "file");
    put_string(o, r.file);
    put_version(o, "file_version", r.file_major, r.file_minor);
    char crc[8];
    std::snprintf(crc, sizeof crc, "%04X", r.file_crc);
    put_field(o, "file_crc");
    put_string(o, crc);
    put_field(o, "outcome");
    put_string(o, r.outcome);
    put_field(o, "phase");
    put_string(o, r.phase);
    put_field(o, "exit_status");
    put_integer(o, r.exit_status);
    put_field(o, "signal");
    put_integer(o, r.signal);
    put_number(o, "blocks_sent", r.blocks_sent);
    put_number(o, "blocks_resent", r.blocks_resent);
    put_field(o, "duration_s");
    char seconds[32];
    std::snprintf(seconds, sizeof seconds, "%llu.%03llu",
                  static_cast<unsigned long long>(r.duration_ms / 1000),
                  static_cast<unsigned long long>(r.duration_ms % 1000));
    put(o, seconds);
    put(o, "}\n");
    return o.fits;
}
