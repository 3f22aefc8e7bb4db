// What became of one device of a batch. The core's six ways a run ends, and
// the batch's own: a file refused for its signature, a device skipped, never
// started, not started for a failure, its child dead unasked or ended by
// force. One table names them for the records, the summary and the child's
// last line alike.
#pragma once

#include <cstdint>

#include "update_outcome.h"

enum class StationOutcome : uint8_t {
    ImageMissing,
    ImageCorrupt,
    LinkError,
    Declined,
    UserAbort,
    Completed,
    SignatureRefused,  // the file is not the maker's (built with the maker's keys)
    Skipped,           // --skip-same: the file's version is installed already
    NotStarted,        // a stop came before its child started
    StartFailed,       // its child could not be started
    Crashed,           // its child died before its last line, unasked
    Killed,            // ended by force: a second stop, or silent too long
};

// The outcome's name, as records and the summary write it.
const char* outcome_name(StationOutcome outcome);
// The outcome named `name`; false for a name that is none of them.
bool outcome_from_name(const char* name, StationOutcome* outcome);
// The core's outcome as the batch's.
StationOutcome station_outcome(UpdateOutcome outcome);
