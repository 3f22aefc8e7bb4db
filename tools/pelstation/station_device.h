// pelstation's child for one device: the unchanged phases of an update on
// the adapter with the given serial number, answered and stopped by the
// parent, with lines for the parent on standard output.
#pragma once

#include <cstdint>

// The child's own lines, in its own words, begin with '@'; every other line
// is the console text of the run, kept for transcripts and never read:
//   @versions BOOT_MAJOR BOOT_MINOR INSTALLED_MAJOR INSTALLED_MINOR  (at the prompt)
//   @erasing                                (the answer was Y: the erase begins)
//   @erased                                 (the erase is done)
//   @block NUMBER COUNT                     (the device took block NUMBER of COUNT)
//   @refused NUMBER COUNT                   (it refused that block)
//   @end OUTCOME JUDGED RESENT PATH         (last)
// OUTCOME is the name of the run's UpdateOutcome, JUDGED the blocks the
// device answered, RESENT the refused ones sent again, PATH how the adapter
// was reached ("-" when it was not).
inline constexpr char CHILD_LINE_MARK = '@';

// Runs the update; `sha256` is the SHA-256 of the file as the parent checked
// it (64 hex digits), so that a file changed or replaced since is never
// programmed, whatever its CRC. Gives the child's exit status: 0 when the
// update completed.
int device_run(const char* serial, const char* file, const uint8_t* sha256);
