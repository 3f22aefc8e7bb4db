// Runs the phases of an update in order and ends every run the same way.
#include "main/update_driver.h"

#include <cstdio>

#include "image/update_image.h"
#include "link/device_link.h"
#include "platform/clock.h"
#include "platform/console.h"
#include "platform/run_events.h"
#include "procedure/block_programming.h"
#include "procedure/bootloader_entry.h"
#include "procedure/version_report.h"

namespace {

// The window goes with the program when it was made for the program alone.
// Redirected, the program runs under a script or another program, which reads
// the outcome itself and must not be held up; a window no one can see would
// wait for a key no one presses.
bool window_closes_at_exit(const ConsoleWindow& window) {
    return window.own_window && window.visible && window.input_is_console &&
           window.output_is_console;
}

}  // namespace

const char* closing_message(UpdateOutcome outcome) {
    switch (outcome) {
        case UpdateOutcome::ImageMissing: return "Update-file not found.";
        case UpdateOutcome::ImageCorrupt: return "Hex-file error.";
        case UpdateOutcome::LinkError: return "Data exchange error.";
        case UpdateOutcome::Declined: return "Exit.";
        case UpdateOutcome::UserAbort: return "Firmware update terminated by user.";
        case UpdateOutcome::Completed: return "FirmWare update OK.";
    }
    return "Data exchange error.";
}

UpdateOutcome run_update(const char* image_path) {
    if (PhaseEnd end = image_load(image_path)) return *end;
    if (!run_file_loaded()) return UpdateOutcome::ImageCorrupt;
    if (PhaseEnd end = enter_bootloader()) return *end;
    if (PhaseEnd end = confirm_update()) return *end;
    return program_firmware();
}

void close_link_after(UpdateOutcome outcome) {
    // A run refused for its file never opened the link.
    if (outcome != UpdateOutcome::ImageMissing && outcome != UpdateOutcome::ImageCorrupt) {
        link_close();
    }
}

int finish_run(UpdateOutcome outcome) {
    close_link_after(outcome);
    std::printf("%s", closing_message(outcome));
    sleep_ms(CLOSING_PAUSE);
    if (window_closes_at_exit(console_window())) {
        std::printf("\n\n%s", CLOSE_PROMPT);
        console_wait_key();
    }
    return 0;
}
