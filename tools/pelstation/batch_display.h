// What the batch shows on the error stream: each device's state lines, the
// batch's question, the summary from the records, and why adapters were
// refused.
#pragma once

#include <cstddef>

#include "batch_state.h"

// The phase as the terminal names it, and as a record does.
const char* phase_name(Phase phase);
const char* phase_key(Phase phase);
// "1.9", "none" or "-".
void version_text(Version version, char* text, size_t size);

// Device `d`'s state line, when it changed since the last one shown.
void show_state(Device& d, bool progress_terminal);
// The versions of the devices waiting for the batch's answer, and the
// question; gives how many wait.
int show_waiting(const Batch& batch);
// Each device's result as its record has it, a line each, and the batch's
// in one line.
void show_summary(const Batch& batch, uint64_t ms);
// Why the selection chose no device, worded for the technician.
void show_refusal(const Selection& selection, const BatchOptions& options);
