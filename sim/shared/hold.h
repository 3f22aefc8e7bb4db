// An adapter held open by one process of the machine: the simulated library
// is loaded by every process separately, and the real one tells each of them
// when another has the adapter. A lock on a file beside the adapter's
// scenario stands for that; the system lets it go when the process ends.
#pragma once

#include <cstdint>

// Takes the hold: a token, or -1 when another process has it.
intptr_t hold_take(const char* path);
void hold_release(intptr_t token);
// Whether some process holds it now (this one included, through another
// token).
bool hold_busy(const char* path);
