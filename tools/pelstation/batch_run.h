// The batch's devices at work: one child each, started in turn, read as
// they write, answered, stopped, ended by force when stuck, and recorded
// the moment each ends.
#pragma once

#include "batch_state.h"

// Starts every chosen device's child and runs the batch until each has
// ended and has its record.
void run_devices(Batch& batch);
