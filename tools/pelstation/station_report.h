// What pelstation records of each device's run: one JSON object on one line,
// for the report file and for --json.
#pragma once

#include <cstddef>
#include <cstdint>

#include "adapter/adapter_list.h"
#include "station_outcome.h"

// The records' layout: raised when a field changes its meaning or goes.
inline constexpr int RECORD_SCHEMA = 1;

// A version as a device or a file reports it; -1 when not known.
struct Version {
    int major = -1, minor = -1;
};

// A device's run, decided once when it ends: its record, and its line of the
// summary.
struct DeviceRecord {
    const char* run;         // the batch's id: its start (UTC) and process id
    const char* host;        // the computer that ran it
    char time[32];           // start, UTC, ISO 8601
    const char* serial;
    const char* path;        // how the adapter was reached
    const char* location;    // where it is plugged in
    Version bootloader;
    Version before;          // 255.255: none installed
    Version after;
    const char* file;
    Version file_version;
    uint16_t file_crc;
    StationOutcome outcome;
    const char* phase;       // where the run was when it ended
    int exit_status;         // the child's, -1 when it had none
    int signal;              // the signal that ended the child, -1 when none
    uint32_t blocks_sent, blocks_resent;
    uint64_t duration_ms;
};

// The record as one line, with its line end; false when it does not fit.
// Its fields are named and ordered here alone.
bool record_json(const DeviceRecord& record, char* line, size_t size);

// `pelstation list --json`'s line for one adapter, with its line end.
bool adapter_json(const AdapterEntry& adapter, char* line, size_t size);
