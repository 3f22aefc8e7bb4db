// One device's update in a child process of its own: the core is one instance
// per process, so each device of a batch gets one. The run's moments reach
// the parent as the child's own lines (platform/run_events.h), never as the
// console text the run shows, which goes to the parent only for transcripts.
#include "station_device.h"

#include <cstdio>
#include <cstring>

#include "adapter/adapter_choice.h"
#include "child_protocol.h"
#include "image/file_layout.h"
#include "image/image_signature.h"
#include "image/update_image.h"
#include "main/update_driver.h"
#include "platform/console.h"
#include "device_console.h"
#include "file_digest.h"
#include "platform/run_events.h"
#include "procedure/block_programming.h"
#include "procedure/version_report.h"

namespace {

uint8_t checked_sha256[SHA256_LENGTH];  // the file's SHA-256 as the parent checked it

// One line for the parent, at once: it shows each moment as it comes.
void tell_parent(const ChildEvent& event) {
    char line[128];
    child_line_format(event, line, sizeof line);
    std::fputs(line, stdout);
    std::fflush(stdout);
}

ChildEvent blocks_event(ChildEventKind kind, uint32_t number, uint32_t count) {
    ChildEvent e;
    e.kind = kind;
    e.number = number;
    e.count = count;
    return e;
}

}  // namespace

// The file must be the one the parent checked.
bool run_file_loaded() {
    uint8_t digest[SHA256_LENGTH];
    pel_sha256(update_image.bytes, update_image.length, digest);
    return std::memcmp(digest, checked_sha256, SHA256_LENGTH) == 0;
}

void run_versions_known() {
    ChildEvent e;
    e.kind = ChildEventKind::Versions;
    for (int i = 0; i < 4; ++i) e.version[i] = version_reply[i];
    tell_parent(e);
}

void run_erase_begun() { tell_parent(blocks_event(ChildEventKind::Erasing, 0, 0)); }

void run_erase_done() { tell_parent(blocks_event(ChildEventKind::Erased, 0, 0)); }

void run_block_accepted(uint32_t number, uint32_t count) {
    tell_parent(blocks_event(ChildEventKind::Block, number, count));
}

void run_block_refused(uint32_t number, uint32_t count) {
    tell_parent(blocks_event(ChildEventKind::Refused, number, count));
}

int device_run(const char* serial, const char* file, const uint8_t* sha256) {
    output_init();
    console_open();
    std::memcpy(checked_sha256, sha256, SHA256_LENGTH);
    UpdateOutcome outcome = UpdateOutcome::LinkError;
    if (adapter_choose_serial(serial)) {
        outcome = run_update(file);
        close_link_after(outcome);
    }
    // A file refused for its signature alone is named so in the record:
    // pelupdate's "Hex-file error." would send a technician after a damaged
    // file rather than after the maker's signature.
    const bool signature_refused =
        outcome == UpdateOutcome::ImageCorrupt && image_signature != SignatureCheck::Good;
    // The answer never came because the batch was stopped: nothing was
    // declined.
    if (outcome == UpdateOutcome::Declined && device_prompt_given_up()) {
        outcome = UpdateOutcome::UserAbort;
    }
    // The transcript ends as pelupdate's console does: the closing message
    // is the line a technician looks for first.
    std::printf("%s\n", closing_message(outcome));
    ChildEvent end;
    end.kind = ChildEventKind::End;
    end.outcome = signature_refused ? StationOutcome::SignatureRefused : station_outcome(outcome);
    end.judged = device_key_tests();
    end.resent = block_failures;
    std::snprintf(end.path, sizeof end.path, "%s", adapter_opened_path());
    tell_parent(end);
    return outcome == UpdateOutcome::Completed ? 0 : 1;
}
