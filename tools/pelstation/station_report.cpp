// A device's record as a JSON line, written by nlohmann's JSON library. Bytes
// that are not UTF-8 (a serial number read from an adapter's EEPROM, a path
// on a Linux file system) become U+FFFD: JSON text is Unicode, and an escape
// such as \u00ff would pass a byte off as a different, valid letter of some
// other name, while U+FFFD shows plainly that a byte could not be told.
#include "station_report.h"

#include <cstdio>
#include <cstring>
#include <string>

#include <nlohmann/json.hpp>

#include "batch_display.h"

namespace {

using Json = nlohmann::ordered_json;

// "1.9", "none", or null when not known.
Json version(Version v) {
    if (v.major < 0) return nullptr;
    if (v.major == 255 && v.minor == 255) return "none";
    return std::to_string(v.major) + "." + std::to_string(v.minor);
}

// A number, or null for -1; Windows' exit codes such as 0xC0000005 are
// unsigned.
Json integer(int value) {
    if (value == -1) return nullptr;
    return static_cast<unsigned>(value);
}

// One line: no new line inside (every control character escaped), valid
// UTF-8 whatever the strings held.
std::string line_of(const Json& object) {
    return object.dump(-1, ' ', false, Json::error_handler_t::replace) + "\n";
}

bool copy_out(const std::string& text, char* out, size_t size) {
    if (text.size() >= size) return false;
    std::memcpy(out, text.c_str(), text.size() + 1);
    return true;
}

}  // namespace

bool record_json(const Device& d, const Batch& batch, char* line, size_t size) {
    const DeviceResult& r = d.result;
    char crc[8];
    std::snprintf(crc, sizeof crc, "%04X", batch.file.crc);
    Json o;
    o["schema"] = RECORD_SCHEMA;
    o["run"] = batch.run_id;
    o["host"] = batch.host;
    o["time"] = d.start_time;
    o["serial"] = d.adapter->serial;
    o["adapter_path"] = r.path;
    o["location"] = d.adapter->location;
    o["bootloader"] = version(r.bootloader);
    o["installed_before"] = version(r.before);
    o["installed_after"] = version(r.after);
    o["file"] = batch.options->file;
    o["file_version"] = version(batch.file.version);
    o["file_crc"] = crc;
    o["outcome"] = outcome_name(r.outcome);
    o["phase"] = phase_key(d.end_phase);
    o["exit_status"] = integer(d.child_end.exit_status);
    o["signal"] = integer(d.child_end.signal);
    o["blocks_sent"] = r.blocks_sent;
    o["blocks_resent"] = d.heard.resent;
    o["duration_s"] = static_cast<double>(r.duration_ms) / 1000.0;
    return copy_out(line_of(o), line, size);
}

bool adapter_json(const AdapterEntry& a, char* line, size_t size) {
    Json o;
    o["serial"] = a.serial;
    o["description"] = a.description;
    o["path"] = a.path;
    o["location"] = a.location;
    o["held"] = a.held;
    return copy_out(line_of(o), line, size);
}
