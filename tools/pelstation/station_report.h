// What pelstation records of each device's run: one JSON object on one line,
// for the report file and for --json; and list --json's line per adapter.
#pragma once

#include <cstddef>
#include <cstdint>

#include "adapter/adapter_list.h"
#include "batch_state.h"

// The records' layout: raised when a field changes its meaning or goes.
inline constexpr int RECORD_SCHEMA = 1;

// Device `d`'s record, once it has ended, as one line with its line end;
// false when it does not fit. Every field of the record is named, ordered
// and taken from the device or the batch here alone: a new field is a line
// of this function.
bool record_json(const Device& d, const Batch& batch, char* line, size_t size);

// `pelstation list --json`'s line for one adapter, with its line end.
bool adapter_json(const AdapterEntry& adapter, char* line, size_t size);
