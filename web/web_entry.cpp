// The page's entry into the updater. The module is a reactor: the page makes
// a fresh instance for every run, so the run starts from the program's own
// starting state, and calls one of these.
#include "image/image_signature.h"
#include "image/maker_key_fingerprint.h"
#include "image/update_image.h"
#include "main/update_driver.h"
#include "procedure/block_programming.h"
#include "platform/console.h"

// A whole run, exactly as the console program makes it; returns how it ended
// (the UpdateOutcome's number), which the page needs only for its drawing.
extern "C" __attribute__((export_name("pel_run"))) int pel_run() {
    output_init();
    console_open();
    const UpdateOutcome outcome = run_update();
    finish_run(outcome);
    return static_cast<int>(outcome);
}

// Loads and checks the chosen file, as a run's first step does, and nothing
// more: -1 when the run would go on to the device, else the outcome.
extern "C" __attribute__((export_name("pel_check_file"))) int pel_check_file() {
    const PhaseEnd end = image_load();
    return end ? static_cast<int>(*end) : -1;
}

// After pel_check_file: how the maker's signature was judged (the
// SignatureCheck's number: 0 good or none asked for, 1 missing, 2 unreadable,
// 3 of the wrong length, 4 not by a built-in key), so that the page can say
// why a file with a good CRC is refused.
extern "C" __attribute__((export_name("pel_signature_check"))) int pel_signature_check() {
    return static_cast<int>(image_signature);
}

// 1 when the page was built with the maker's keys and takes only signed files.
extern "C" __attribute__((export_name("pel_signature_required"))) int pel_signature_required() {
    return signature_required() ? 1 : 0;
}

// The maker's keys the page was built with, so that it can show which files
// it takes: their number (0: it takes unsigned files), and key `index`'s
// fingerprint, 64 hex digits and a NUL, computed from the table the check
// uses.
extern "C" __attribute__((export_name("pel_maker_key_count"))) int pel_maker_key_count() {
    return static_cast<int>(maker_key_count());
}

extern "C" __attribute__((export_name("pel_maker_key_fingerprint"))) const char*
pel_maker_key_fingerprint(int index) {
    static char text[FINGERPRINT_TEXT_LENGTH + 1];
    maker_key_fingerprint(index < 0 ? maker_key_count() : static_cast<uint32_t>(index), text);
    return text;
}

// What the page shows of a checked file: its version (major * 256 + minor)
// and its number of blocks. Valid after pel_check_file returned -1.
extern "C" __attribute__((export_name("pel_file_version"))) int pel_file_version() {
    return image_version_major() * 256 + image_version_minor();
}

extern "C" __attribute__((export_name("pel_file_blocks"))) int pel_file_blocks() {
    return static_cast<int>((image_payload_length() + BLOCK_SIZE - 1) / BLOCK_SIZE);
}

// Where the block being written is kept, for the page's "block n of N".
extern "C" __attribute__((export_name("pel_block_offset_address"))) const uint32_t* pel_block_offset_address() {
    return &block_offset;
}
