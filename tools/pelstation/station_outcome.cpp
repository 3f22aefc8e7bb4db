// The names of the batch's outcomes, in the enum's order.
#include "station_outcome.h"

#include <cstring>

namespace {

// Each name sits at its outcome's number, so this order must follow the enum's; a name moved here
// renames outcomes in the records.
constexpr const char* NAMES[] = {
    "ImageMissing", "ImageCorrupt", "LinkError",   "Declined",    "UserAbort", "Completed",
    "SignatureRefused", "Skipped",  "NotStarted",  "StartFailed", "Crashed",   "Killed",
};
constexpr int COUNT = static_cast<int>(sizeof NAMES / sizeof NAMES[0]);
// Only the count is checked: an outcome added after Killed without a name stops the build, but
// swapped names still pass.
static_assert(COUNT == static_cast<int>(StationOutcome::Killed) + 1, "a name for every outcome");

}  // namespace

const char* outcome_name(StationOutcome outcome) {
    const int i = static_cast<int>(outcome);
    // A number past the table, such as 12, is written as "LinkError"; the enum's uint8_t base
    // keeps i from going below zero.
    return i < COUNT ? NAMES[i] : "LinkError";
}

bool outcome_from_name(const char* name, StationOutcome* outcome) {
    for (int i = 0; i < COUNT; ++i) {
        // Case counts: "completed" matches nothing, and *outcome is left unchanged when false is
        // returned.
        if (std::strcmp(name, NAMES[i]) == 0) {
            *outcome = static_cast<StationOutcome>(i);
            return true;
        }
    }
    return false;
}

StationOutcome station_outcome(UpdateOutcome outcome) {
    switch (outcome) {
        case UpdateOutcome::ImageMissing: return StationOutcome::ImageMissing;
        case UpdateOutcome::ImageCorrupt: return StationOutcome::ImageCorrupt;
        case UpdateOutcome::LinkError: return StationOutcome::LinkError;
        case UpdateOutcome::Declined: return StationOutcome::Declined;
        case UpdateOutcome::UserAbort: return StationOutcome::UserAbort;
        case UpdateOutcome::Completed: return StationOutcome::Completed;
    }
    // Reached only for a value outside the core's six named outcomes.
    return StationOutcome::LinkError;
}
