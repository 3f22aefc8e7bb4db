// The batch as one value: the file it offers, the adapters it chose, and
// each device's child, what the child said, what the batch decided for it,
// what was shown of it and, once it has ended, its result.
#pragma once

#include <cstdint>
#include <cstdio>

#include "adapter_selection.h"
#include "file_digest.h"
#include "station_batch.h"
#include "station_os.h"
#include "station_outcome.h"

// A version as a device or a file reports it; -1 when not known.
struct Version {
    int major = -1, minor = -1;
};

enum class Phase { Starting, Connecting, Waiting, Erasing, Programming, Ended };

// What a device's child has said in its own lines (child_protocol.h).
struct Heard {
    bool versions_known;
    int version[4];     // bootloader major, minor; installed major, minor
    bool erase_begun;   // the device was told Y: its firmware may be gone
    bool erase_ok;
    bool end_seen;      // its last line came
    StationOutcome outcome;
    uint32_t judged, resent;
    char path[64];      // how it reached the adapter, as it said
};

// What a device's run came to, decided once when it ends: its record and its
// line of the summary both say it.
struct DeviceResult {
    StationOutcome outcome;
    const char* path;        // how the adapter was reached
    Version bootloader;
    Version before;          // 255.255: none installed
    Version after;
    uint32_t blocks_sent;
    uint64_t duration_ms;
};

struct Device {
    const AdapterEntry* adapter;
    // Its child.
    StationChild* child;  // nullptr before it starts, after it ended, or when it could not
    bool started;         // its child runs, or ran
    bool forced;          // ended by force: a second stop, or silence
    bool ended;
    ChildEnd child_end;
    char start_time[32];
    uint64_t start_ms;
    uint64_t heard_ms;    // its last line, or the last answer or stop it was sent
    char pending[256];    // the child's output since its last line end
    int pending_length;
    std::FILE* log;       // --log-dir: its whole transcript
    Heard heard;
    // The batch's decisions.
    bool answered;
    bool skip;            // --skip-same: its answer was N for that
    // Its progress, and what of it the terminal has seen.
    Phase phase;
    Phase end_phase;      // where its run was when it ended
    int percent;          // -1 before the first figure
    Phase shown_phase;
    int shown_percent;    // -2 before anything was shown
    DeviceResult result;  // once it has ended
};

// The file as checked, for every child and every record.
struct BatchFile {
    Version version;
    uint16_t crc;
    char sha256[2 * SHA256_LENGTH + 1];
};

struct Batch {
    const BatchOptions* options;
    BatchFile file;
    Selection selection;
    Device devices[MAX_DEVICES];
    int device_count;
    bool record_lost;        // a record could not be written: the run is no success
    bool log_lost;           // nor can a transcript that --log-dir asked for
    bool progress_terminal;  // the progress goes to a terminal
    char run_id[48];         // in every record: which lines one batch wrote
    char host[256];
    uint64_t start_ms;
};

// Whether the device has the file's version installed already (255.255 says
// none is, whatever the file's version).
inline bool installed_same(const Heard& heard, Version file) {
    return heard.versions_known && heard.version[2] == file.major && heard.version[3] == file.minor &&
           !(heard.version[2] == 255 && heard.version[3] == 255);
}

// The longest update-file path taken: with every byte escaped, a record
// still fits its line.
inline constexpr size_t FILE_PATH_LIMIT = 32767;
