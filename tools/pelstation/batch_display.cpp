// The batch on the error stream. Names that come from an adapter pass through
// terminal_text: they are the adapter's to say, and may hold control bytes.
#include "batch_display.h"

#include <cstdio>

#include "outside_text.h"

const char* phase_name(Phase phase) {
    switch (phase) {
        case Phase::Starting: return "starting";
        case Phase::Connecting: return "connecting";
        case Phase::Waiting: return "waiting for the answer";
        case Phase::Erasing: return "erasing";
        case Phase::Programming: return "programming";
        case Phase::Ended: return "ended";
    }
    // A value outside the listed phases gets an empty name rather than a null pointer.
    return "";
}

// A record uses the one-word key; the terminal gets the longer wording.
const char* phase_key(Phase phase) { return phase == Phase::Waiting ? "waiting" : phase_name(phase); }

void version_text(Version v, char* text, size_t size) {
    // A negative major marks a version not known, and 255.255 is shown as "none"; otherwise {1,
    // 9}, for example, gives "1.9". snprintf cuts the text to `size`.
    if (v.major < 0) {
        std::snprintf(text, size, "-");
    } else if (v.major == 255 && v.minor == 255) {
        std::snprintf(text, size, "none");
    } else {
        std::snprintf(text, size, "%d.%d", v.major, v.minor);
    }
}

void show_state(Device& d, bool progress_terminal) {
    // shown_phase and shown_percent hold what was last printed. They change only when a line is
    // printed below, so a change that was skipped is compared again next time.
    if (d.phase == d.shown_phase && d.percent == d.shown_percent) return;
    // Off a terminal (a log file, a supervisor's pipe) a line per tenth of
    // the programming is enough.
    if (!progress_terminal && d.phase == d.shown_phase && d.phase == Phase::Programming &&
        d.shown_percent >= 0 && d.percent / 10 == d.shown_percent / 10) {
        return;
    }
    d.shown_phase = d.phase;
    d.shown_percent = d.percent;
    const char* serial = terminal_text(d.adapter->serial);
    if (d.phase == Phase::Ended) {
        // The serial is padded to 15 columns, the same width as in the tables that show_waiting
        // and show_summary print.
        std::fprintf(stderr, "%-15s %s\n", serial, outcome_name(d.result.outcome));
    } else if (d.phase == Phase::Programming && d.percent >= 0) {
        std::fprintf(stderr, "%-15s %s %d %%\n", serial, phase_name(d.phase), d.percent);
    } else {
        std::fprintf(stderr, "%-15s %s\n", serial, phase_name(d.phase));
    }
}

int show_waiting(const Batch& batch) {
    char file_version[16];
    version_text(batch.file.version, file_version, sizeof file_version);
    int waiting = 0;
    // The header's columns have the same widths as each device line below.
    std::fprintf(stderr, "\n%-15s %-10s %-10s %s\n", "ADAPTER", "BOOTLOADER", "INSTALLED", "FILE");
    for (int i = 0; i < batch.device_count; ++i) {
        const Device& d = batch.devices[i];
        // Only devices still waiting for the batch's answer are listed and counted; that count is
        // the number the question asks about.
        if (d.ended || d.answered) continue;
        ++waiting;
        char boot[16], installed[16];
        // The first two version bytes heard are the bootloader's, and the last two are the
        // installed program's.
        version_text(Version{d.heard.version[0], d.heard.version[1]}, boot, sizeof boot);
        version_text(Version{d.heard.version[2], d.heard.version[3]}, installed, sizeof installed);
        std::fprintf(stderr, "%-15s %-10s %-10s %s%s\n", terminal_text(d.adapter->serial), boot,
                     installed, file_version, installed_same(d.heard, batch.file.version) ? "  (the same)" : "");
    }
    return waiting;
}

void show_summary(const Batch& batch, uint64_t ms) {
    std::fprintf(stderr, "\n%-15s %-14s %-7s %-7s %-12s %7s %7s %9s\n", "ADAPTER", "PATH", "BEFORE",
                 "AFTER", "OUTCOME", "BLOCKS", "RESENT", "SECONDS");
    int completed = 0, skipped = 0, stopped = 0, failed = 0;
    for (int i = 0; i < batch.device_count; ++i) {
        const Device& d = batch.devices[i];
        const DeviceResult& r = d.result;
        char before[16], after[16];
        version_text(r.before, before, sizeof before);
        version_text(r.after, after, sizeof after);
        // Durations print as seconds and milliseconds: 12345 ms becomes 12.345.
        std::fprintf(stderr, "%-15s %-14s %-7s %-7s %-12s %7u %7u %5llu.%03llu\n",
                     terminal_text(d.adapter->serial), r.path, before, after, outcome_name(r.outcome),
                     r.blocks_sent, d.heard.resent, static_cast<unsigned long long>(r.duration_ms / 1000),
                     static_cast<unsigned long long>(r.duration_ms % 1000));
        switch (r.outcome) {
            case StationOutcome::Completed: ++completed; break;
            case StationOutcome::Skipped: ++skipped; break;
            // A user's stop and a device never started both count as stopped; every outcome not
            // named here counts as failed.
            case StationOutcome::UserAbort:
            case StationOutcome::NotStarted: ++stopped; break;
            default: ++failed; break;
        }
    }
    // The batch in one line, for a glance down a log.
    std::fprintf(stderr, "%-15s %d device%s: %d completed, %d skipped, %d stopped, %d failed in "
                         "%llu.%03llu s%s\n",
                 "TOTAL", batch.device_count, batch.device_count == 1 ? "" : "s", completed, skipped,
                 stopped, failed, static_cast<unsigned long long>(ms / 1000),
                 static_cast<unsigned long long>(ms % 1000),
                 batch.record_lost ? "; records missing from the report" : "");
}

void show_refusal(const Selection& s, const BatchOptions& options) {
    // These are read before the switch, but only NoSerial and SharedSerial use them.
    const AdapterEntry& a = s.adapters[s.first];
    const AdapterEntry& b = s.adapters[s.second];
    switch (s.refusal) {
        case Refusal::None: return;
        case Refusal::VendorBusyAll:
            std::fprintf(stderr, "pelstation: an update holds adapters of the vendor's library, which "
                                 "cannot be listed now, so --all cannot see every adapter; name them "
                                 "with --adapter, or run again once it has ended\n");
            return;
        case Refusal::NoSerial:
            std::fprintf(stderr, "pelstation: the adapter at %s (%s) has no serial number to "
                                 "choose it by\n", a.path, a.location);
            return;
        case Refusal::SharedSerial:
            std::fprintf(stderr, "pelstation: serial number %s is shared by two adapters, "
                                 "%s at %s and %s at %s; %s\n",
                         terminal_text(b.serial), a.path, a.location, b.path, b.location,
                         options.all || options.serial_count > 1 ? "no device is updated"
                                                                 : "neither is updated");
            return;
        case Refusal::TooMany:
            std::fprintf(stderr, "pelstation: at most %d devices in one batch\n", MAX_DEVICES);
            return;
        case Refusal::SerialMissing:
            std::fprintf(stderr, "pelstation: no adapter with serial number %s",
                         terminal_text(options.serials[s.serial]));
            // The hint names an adapter whose serial differs only in letter case, when the
            // selection found one.
            if (s.alike >= 0) {
                std::fprintf(stderr, " (there is %s: serial numbers are compared as given, "
                                     "letter case included)", terminal_text(s.adapters[s.alike].serial));
            }
            // The line is ended separately, since the hint before it is optional.
            std::fprintf(stderr, "\n");
            return;
        case Refusal::NoneFound:
            std::fprintf(stderr, "pelstation: no adapter found\n");
            return;
    }
}
