// pelstation's batch: the chosen adapters' devices updated side by side, one
// child process each, with one line of progress per device, one question for
// the whole batch, a record per device and a summary.
#pragma once

#include "station_os.h"

struct BatchOptions {
    const char* file = nullptr;
    const char* serials[MAX_DEVICES] = {};
    int serial_count = 0;
    bool all = false;
    bool yes = false;
    bool skip_same = false;
    bool json = false;
    const char* report = nullptr;
    const char* log_dir = nullptr;  // each device's transcript in a file of its own
    bool dry_run = false;           // check and name, touch no device
    const char* match = nullptr;    // --all: only adapters whose description holds it
};

// Exit statuses of the batch.
inline constexpr int STATUS_DONE = 0;        // every device completed or was skipped
inline constexpr int STATUS_FAILED = 1;      // a device failed or was stopped
inline constexpr int STATUS_USAGE = 2;       // bad usage, the file missing or damaged
inline constexpr int STATUS_NO_ADAPTER = 3;  // no adapter, or not one alone, matched a choice

int batch_update(const BatchOptions& options);

// `pelstation list`: every adapter, one line or one JSON object each.
int list_adapters(bool json);
