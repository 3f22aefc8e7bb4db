// What pelstation records of each device's run: one JSON object on one line,
// for the report file and for --json.
#pragma once

#include <cstddef>
#include <cstdint>

// The records' layout: raised when a field changes its meaning or goes.
inline constexpr int RECORD_SCHEMA = 1;

struct DeviceRecord {
    const char* run;         // the batch's id: its start (UTC) and process id
    const char* host;        // the computer that ran it
    char time[32];           // start, UTC, ISO 8601
    const char* serial;
    const char* path;        // how the adapter was reached
    const char* location;    // where it is plugged in
    int boot_major, boot_minor;            // -1: not known
    int before_major, before_minor;        // -1: not known; 255.255: none installed
    int after_major, after_minor;          // -1: not known
    const char* file;
    int file_major, file_minor;
    uint16_t file_crc;
    // The run's UpdateOutcome; or Skipped (--skip-same), NotStarted (a stop
    // came first), StartFailed, Crashed (its child died unasked), Killed
    // (ended by force: a second stop, or silent too long).
    const char* outcome;
    const char* phase;       // where the run was when it ended
    int exit_status;         // the child's, -1 when it had none
    int signal;              // the signal that ended the child, -1 when none
    uint32_t blocks_sent, blocks_resent;
    uint64_t duration_ms;
};

// The record as one line, with its line end; false when it does not fit.
bool record_json(const DeviceRecord& record, char* line, size_t size);

// `text` as a JSON string, quotes included; cut short when it does not fit.
void json_string(const char* text, char* out, size_t size);
