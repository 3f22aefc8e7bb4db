// pelstation's child for one device: the unchanged phases of an update on
// the adapter with the given serial number, answered and stopped by the
// parent, with lines for the parent on standard output.
#pragma once

#include <cstdint>

// Its lines for the parent are those of child_protocol.h.

// Runs the update; `sha256` is the SHA-256 of the file as the parent checked
// it (64 hex digits), so that a file changed or replaced since is never
// programmed, whatever its CRC. Gives the child's exit status: 0 when the
// update completed.
int device_run(const char* serial, const char* file, const uint8_t* sha256);
