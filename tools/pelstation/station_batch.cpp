// The batch. The file is checked once before any adapter is touched; the
// adapters are listed once, before any update starts (the vendor's list
// resets every adapter it reaches); then one child per device runs the
// update while this process shows their progress, answers their prompts and
// passes a stop on (batch_run.cpp); the summary comes from the records.
#include "station_batch.h"

#include <cstdio>
#include <cstring>

#include "adapter/adapter_list.h"
#include "adapter_selection.h"
#include "batch_display.h"
#include "batch_run.h"
#include "batch_state.h"
#include "file_digest.h"
#include "image/file_layout.h"
#include "image/image_signature.h"
#include "image/update_image.h"
#include "outside_text.h"
#include "station_report.h"

namespace {

Batch batch;  // one per process: the core's image is one per process too
AdapterEntry listed[ADAPTER_LIST_CAPACITY];
char list_line[1024];

// Why the file is not one to write: unreadable, damaged, or (built with the
// maker's keys) not signed by the maker.
const char* refusal_reason(UpdateOutcome end) {
    if (end == UpdateOutcome::ImageMissing) return "cannot be read";
    switch (image_signature) {
        case SignatureCheck::Missing:
            return "no signature beside it (.sig); this pelstation writes only files its maker "
                   "signed";
        case SignatureCheck::Unreadable: return "its signature (.sig) cannot be read";
        case SignatureCheck::WrongLength:
            return "its signature (.sig) is not 64 bytes long: not an Ed25519 signature";
        case SignatureCheck::Foreign:
            return "not signed by a key this pelstation knows (or changed since it was signed)";
        case SignatureCheck::Good: break;
    }
    return "damaged (its CRC does not match)";
}

// Everything that can refuse the run before a device is touched: no terminal
// to ask on, the file, the report, the transcript folder. STATUS_DONE when
// the run may go on.
int preflight(const BatchOptions& options, BatchFile& file) {
    // Never a wait for a key nobody can press.
    if (!options.yes && !options.dry_run && !os_terminal()) {
        std::fprintf(stderr, "pelstation: no terminal to ask on; --yes updates without asking\n");
        return STATUS_USAGE;
    }
    if (std::strlen(options.file) > FILE_PATH_LIMIT ||
        (options.log_dir != nullptr && std::strlen(options.log_dir) > FILE_PATH_LIMIT)) {
        std::fprintf(stderr, "pelstation: the update file's path is longer than %u bytes\n",
                     static_cast<unsigned>(FILE_PATH_LIMIT));
        return STATUS_USAGE;
    }
    if (PhaseEnd end = image_load(options.file)) {
        std::fprintf(stderr, "pelstation: %s: %s\n", options.file, refusal_reason(*end));
        return STATUS_USAGE;
    }
    file.version = Version{image_version_major(), image_version_minor()};
    file.crc = file_stored_crc(update_image.bytes, update_image.length);
    uint8_t digest[SHA256_LENGTH];
    pel_sha256(update_image.bytes, update_image.length, digest);
    for (size_t i = 0; i < SHA256_LENGTH; ++i) std::snprintf(file.sha256 + 2 * i, 3, "%02x", digest[i]);
    // A record that could never be written is known before any device is
    // touched.
    char why[160];
    if (options.report != nullptr && !os_report_open(options.report, why, sizeof why)) {
        std::fprintf(stderr, "pelstation: %s: the report cannot be opened for writing (%s); no "
                             "device was touched\n", options.report, why);
        return STATUS_USAGE;
    }
    if (options.log_dir != nullptr && !os_folder_writable(options.log_dir)) {
        std::fprintf(stderr, "pelstation: %s: no transcript can be written in it; no device was "
                             "touched\n", options.log_dir);
        return STATUS_USAGE;
    }
    return STATUS_DONE;
}

// The adapters the options choose, listed once; an exit status when they
// choose none, or one that cannot be told from another.
int choose_adapters(Batch& b) {
    const BatchOptions& options = *b.options;
    bool vendor_busy = false;
    const uint32_t count = adapter_list(listed, ADAPTER_LIST_CAPACITY, &vendor_busy);
    select_adapters(listed, count, vendor_busy, options, &b.selection);
    if (vendor_busy && !options.all) {
        std::fprintf(stderr, "pelstation: an update holds adapters of the vendor's library, which "
                             "cannot be listed now; a serial number chosen by --adapter is tried "
                             "without the check for a shared one\n");
    }
    show_refusal(b.selection, options);
    if (b.selection.refusal != Refusal::None) return refusal_status(b.selection.refusal);
    b.device_count = b.selection.chosen_count;
    for (int i = 0; i < b.device_count; ++i) {
        b.devices[i] = Device{};
        b.devices[i].adapter = &b.selection.adapters[b.selection.chosen[i]];
    }
    return STATUS_DONE;
}

// What a run would do, as far as it is known without a device.
int dry_run(const Batch& b) {
    for (int i = 0; i < b.device_count; ++i) {
        const AdapterEntry& a = *b.devices[i].adapter;
        std::printf("%-15s %-14s %s\n", terminal_text(a.serial), a.path, a.location);
    }
    std::fprintf(stderr, "pelstation: %s (version %d.%d) would be offered to %d device%s; "
                         "none was touched\n", b.options->file, b.file.version.major,
                 b.file.version.minor, b.device_count, b.device_count == 1 ? "" : "s");
    return STATUS_DONE;
}

void run(Batch& b) {
    b.progress_terminal = os_progress_on_terminal();
    char started[32];
    os_utc_time(started, sizeof started);
    std::snprintf(b.run_id, sizeof b.run_id, "%s-%lu", started, os_process_id());
    os_host_name(b.host, sizeof b.host);
    b.start_ms = os_now_ms();
    run_devices(b);
}

// The summary, from the devices' results as recorded; the batch's exit
// status.
int summary(const Batch& b) {
    show_summary(b, os_now_ms() - b.start_ms);
    if (b.record_lost || b.log_lost) return STATUS_FAILED;
    for (int i = 0; i < b.device_count; ++i) {
        const StationOutcome outcome = b.devices[i].result.outcome;
        if (outcome != StationOutcome::Completed && outcome != StationOutcome::Skipped) {
            return STATUS_FAILED;
        }
    }
    return STATUS_DONE;
}

}  // namespace

int batch_update(const BatchOptions& options) {
    batch.options = &options;
    if (const int status = preflight(options, batch.file); status != STATUS_DONE) return status;
    if (const int status = choose_adapters(batch); status != STATUS_DONE) return status;
    if (options.dry_run) return dry_run(batch);
    run(batch);
    return summary(batch);
}

int list_adapters(bool json) {
    bool vendor_busy = false;
    const uint32_t count = adapter_list(listed, ADAPTER_LIST_CAPACITY, &vendor_busy);
    if (vendor_busy) {
        std::fprintf(stderr, "pelstation: an update holds adapters of the vendor's library, which "
                             "cannot be listed now\n");
    }
    if (!json) {
        std::printf("%-15s %-24s %-14s %-10s %s\n", "SERIAL", "DESCRIPTION", "PATH", "LOCATION",
                    "STATE");
    }
    for (uint32_t i = 0; i < count; ++i) {
        const AdapterEntry& a = listed[i];
        if (json) {
            if (adapter_json(a, list_line, sizeof list_line)) std::fputs(list_line, stdout);
        } else {
            std::printf("%-15s %-24s %-14s %-10s %s\n",
                        a.serial[0] ? terminal_text(a.serial) : "-", terminal_text(a.description),
                        a.path, a.location, a.held ? "held by another program" : "free");
        }
    }
    if (count == 0) std::fprintf(stderr, "pelstation: no FTDI adapter found\n");
    return STATUS_DONE;
}
