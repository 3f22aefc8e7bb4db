// The lines pelstation's child writes for its parent, and their reading: one
// grammar, written and read here alone. The child's own lines begin with '@';
// every other line is the console text of the run, kept for transcripts and
// never read, so its wording may change without changing what is recorded.
//   @versions BOOT_MAJOR BOOT_MINOR INSTALLED_MAJOR INSTALLED_MINOR  (at the prompt)
//   @erasing                                (the answer was Y: the erase begins)
//   @erased                                 (the erase is done)
//   @block NUMBER COUNT                     (the device took block NUMBER of COUNT)
//   @refused NUMBER COUNT                   (it refused that block)
//   @end OUTCOME JUDGED RESENT PATH         (last)
// OUTCOME is the run's outcome by name, JUDGED the blocks the device
// answered, RESENT the refused ones sent again, PATH how the adapter was
// reached ("-" when it was not).
#pragma once

#include <cstddef>
#include <cstdint>

#include "station_outcome.h"

inline constexpr char CHILD_LINE_MARK = '@';

enum class ChildEventKind { None, Versions, Erasing, Erased, Block, Refused, End };

struct ChildEvent {
    ChildEventKind kind = ChildEventKind::None;
    int version[4] = {};      // Versions: bootloader major, minor; installed major, minor
    uint32_t number = 0;      // Block, Refused: the block, counted from 1
    uint32_t count = 0;       //   of this many
    StationOutcome outcome = StationOutcome::LinkError;  // End
    uint32_t judged = 0, resent = 0;                      // End
    char path[64] = {};                                   // End: as written, "-" included
};

// The line of `event`, with its line end, in `line`.
void child_line_format(const ChildEvent& event, char* line, size_t size);
// The event a line (without its line end) tells; None for console text and
// for a line of ours that cannot be read.
ChildEvent child_line_parse(const char* line);
