// One device's update in a child process of its own: the core is one instance
// per process, so each device of a batch gets one. The run's moments reach
// the parent as the child's own lines (platform/run_events.h), never as the
// console text the run shows, which goes to the parent only for transcripts.
#include "station_device.h"

#include <cstdio>
#include <cstring>

#include "adapter/adapter_choice.h"
#include "image/file_layout.h"
#include "image/image_signature.h"
#include "image/update_image.h"
#include "link/device_link.h"
#include "main/update_driver.h"
#include "platform/console.h"
#include "device_console.h"
#include "file_digest.h"
#include "platform/file_read.h"
#include "platform/run_events.h"
#include "procedure/block_programming.h"
#include "procedure/version_report.h"

namespace {

uint8_t checked_sha256[SHA256_LENGTH];  // the file's SHA-256 as the parent checked it

const char* outcome_name(UpdateOutcome outcome) {
    switch (outcome) {
        case UpdateOutcome::ImageMissing: return "ImageMissing";
        case UpdateOutcome::ImageCorrupt: return "ImageCorrupt";
        case UpdateOutcome::LinkError: return "LinkError";
        case UpdateOutcome::Declined: return "Declined";
        case UpdateOutcome::UserAbort: return "UserAbort";
        case UpdateOutcome::Completed: return "Completed";
    }
    return "LinkError";
}

}  // namespace

// The file must be the one the parent checked.
bool run_file_loaded() {
    uint8_t digest[SHA256_LENGTH];
    pel_sha256(update_image.bytes, update_image.length, digest);
    return std::memcmp(digest, checked_sha256, SHA256_LENGTH) == 0;
}

void run_versions_known() {
    std::printf("%c" "versions %d %d %d %d\n", CHILD_LINE_MARK, version_reply[0], version_reply[1],
                version_reply[2], version_reply[3]);
    std::fflush(stdout);
}

void run_erase_begun() {
    std::printf("%c" "erasing\n", CHILD_LINE_MARK);
    std::fflush(stdout);
}

void run_erase_done() {
    std::printf("%c" "erased\n", CHILD_LINE_MARK);
    std::fflush(stdout);
}

void run_block_accepted(uint32_t number, uint32_t count) {
    std::printf("%c" "block %u %u\n", CHILD_LINE_MARK, static_cast<unsigned>(number),
                static_cast<unsigned>(count));
    std::fflush(stdout);
}

void run_block_refused(uint32_t number, uint32_t count) {
    std::printf("%c" "refused %u %u\n", CHILD_LINE_MARK, static_cast<unsigned>(number),
                static_cast<unsigned>(count));
    std::fflush(stdout);
}

int device_run(const char* serial, const char* file, const uint8_t* sha256) {
    output_init();
    console_open();
    std::memcpy(checked_sha256, sha256, SHA256_LENGTH);
    UpdateOutcome outcome = UpdateOutcome::LinkError;
    if (adapter_choose_serial(serial)) {
        file_read_use_path(file);
        outcome = run_update();
        if (outcome != UpdateOutcome::ImageMissing && outcome != UpdateOutcome::ImageCorrupt) {
            link_close();
        }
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
    const char* path = adapter_opened_path();
    std::printf("%c" "end %s %u %u %s\n", CHILD_LINE_MARK,
                signature_refused ? "SignatureRefused" : outcome_name(outcome),
                static_cast<unsigned>(device_key_tests()), static_cast<unsigned>(block_failures),
                path[0] != '\0' ? path : "-");
    std::fflush(stdout);
    return outcome == UpdateOutcome::Completed ? 0 : 1;
}
