// One device's update in a child process of its own: the core is one instance
// per process, so each device of a batch gets one.
#include "station_device.h"

#include <cstdio>

#include "adapter/adapter_choice.h"
#include "platform/device_console.h"
#include "image/update_image.h"
#include "link/device_link.h"
#include "platform/console.h"
#include "procedure/block_programming.h"
#include "procedure/bootloader_entry.h"
#include "procedure/version_report.h"
#include "platform/file_read.h"

namespace {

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

uint16_t stored_crc() {
    const uint32_t n = update_image.length;
    return static_cast<uint16_t>(update_image.bytes[n - 2] << 8 | update_image.bytes[n - 1]);
}

// The phases in their fixed order, as the updater runs them; the file must be
// the one the parent checked.
UpdateOutcome run_phases(uint16_t crc) {
    if (PhaseEnd end = image_load()) return *end;
    if (stored_crc() != crc) return UpdateOutcome::ImageCorrupt;
    if (PhaseEnd end = enter_bootloader()) return *end;
    if (PhaseEnd end = confirm_update()) return *end;
    return program_firmware();
}

}  // namespace

void device_prompt_reached() {
    std::printf("%c" "versions %d %d %d %d\n", CHILD_LINE_MARK, version_reply[0], version_reply[1],
                version_reply[2], version_reply[3]);
    std::fflush(stdout);
}

void device_block_judged(uint32_t count) {
    std::printf("%c" "block %u\n", CHILD_LINE_MARK, static_cast<unsigned>(count));
    std::fflush(stdout);
}

int device_run(const char* serial, const char* file, uint16_t crc) {
    output_init();
    console_open();
    UpdateOutcome outcome = UpdateOutcome::LinkError;
    if (adapter_choose_serial(serial)) {
        file_read_use_path(file);
        outcome = run_phases(crc);
        if (outcome != UpdateOutcome::ImageMissing && outcome != UpdateOutcome::ImageCorrupt) {
            link_close();
        }
    }
    // The answer never came because the batch was stopped: nothing was
    // declined.
    if (outcome == UpdateOutcome::Declined && device_prompt_given_up()) {
        outcome = UpdateOutcome::UserAbort;
    }
    const char* path = adapter_opened_path();
    std::printf("%c" "end %s %u %u %s\n", CHILD_LINE_MARK, outcome_name(outcome),
                static_cast<unsigned>(device_key_tests()), static_cast<unsigned>(block_failures),
                path[0] != '\0' ? path : "-");
    std::fflush(stdout);
    return outcome == UpdateOutcome::Completed ? 0 : 1;
}
