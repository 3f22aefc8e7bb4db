// The batch's devices at work. A device's record is written the moment it
// ends; every device chosen gets exactly one, whether it completed, failed,
// was stopped, never started, crashed or had to be ended by force.
#include "batch_run.h"

#include <cstdio>
#include <cstring>

#include "batch_display.h"
#include "child_protocol.h"
#include "device_console.h"
#include "image/update_image.h"
#include "link/deadline.h"
#include "outside_text.h"
#include "procedure/block_programming.h"
#include "station_report.h"

namespace {

// The longest a running child may go without a line: its longest stretch
// without one (three handshakes and the version query, or the erase: each a
// few waits of which the longest the procedure allows is LONGEST_WAIT), with
// room to spare. A child quiet for longer is stuck (in a library call that
// never returns) and is ended by force.
constexpr uint64_t SILENCE_LIMIT_MS = 3 * LONGEST_WAIT;

char record_line[6 * FILE_PATH_LIMIT + 4096];

void answer(Device& d, bool yes) {
    d.answered = true;
    d.heard_ms = os_now_ms();
    os_send(d.child, yes ? ANSWER_YES : ANSWER_NO);
}

// One line of a child: its own lines move the device on; the rest is the
// console text of the run, for the transcript.
void child_line(Device& d, const char* line, const Batch& batch) {
    const ChildEvent e = child_line_parse(line);
    Heard& h = d.heard;
    switch (e.kind) {
        case ChildEventKind::None: return;
        case ChildEventKind::Versions:
            std::memcpy(h.version, e.version, sizeof h.version);
            h.versions_known = true;
            d.phase = Phase::Waiting;
            if (batch.options->skip_same && installed_same(h, batch.file.version)) {
                d.skip = true;
                answer(d, false);
            } else if (batch.options->yes) {
                answer(d, true);
            }
            return;
        case ChildEventKind::Erasing:
            h.erase_begun = true;
            d.phase = Phase::Erasing;
            return;
        case ChildEventKind::Erased:
            h.erase_ok = true;
            d.phase = Phase::Programming;
            return;
        case ChildEventKind::Block: {
            ++h.judged;
            // As pelupdate figures it: the start of the block taken, in the
            // payload.
            const uint64_t payload = image_payload_length();
            if (payload > 0) {
                d.percent = static_cast<int>((e.number - 1) * uint64_t{BLOCK_SIZE} * 100 / payload);
            }
            return;
        }
        case ChildEventKind::Refused:
            ++h.judged;
            if (d.percent < 0) d.percent = 0;  // a refused first block: 0 % all the same
            return;
        case ChildEventKind::End:
            h.outcome = e.outcome;
            h.judged = e.judged;
            h.resent = e.resent;
            std::snprintf(h.path, sizeof h.path, "%s", e.path);
            h.end_seen = true;
            return;
    }
}

void child_output(Device& d, const char* bytes, int n, const Batch& batch) {
    d.heard_ms = os_now_ms();
    if (d.log != nullptr) std::fwrite(bytes, 1, static_cast<size_t>(n), d.log);
    for (int i = 0; i < n; ++i) {
        const char c = bytes[i];
        if (c == '\r') continue;
        if (c != '\n') {
            if (d.pending_length < static_cast<int>(sizeof d.pending) - 1) {
                d.pending[d.pending_length++] = c;
            }
            continue;
        }
        d.pending[d.pending_length] = '\0';
        child_line(d, d.pending, batch);
        d.pending_length = 0;
    }
}

// How the device's run ended, as its record names it.
StationOutcome outcome_of(const Device& d) {
    if (!d.started) return d.heard.outcome;  // NotStarted or StartFailed, set where it did not start
    if (d.forced) return StationOutcome::Killed;
    // Died before its last line without being asked to: whatever it got to,
    // it did not end as the procedure ends.
    if (!d.heard.end_seen) return StationOutcome::Crashed;
    // A failure before the answer is no skip.
    if (d.skip && d.heard.outcome == StationOutcome::Declined) return StationOutcome::Skipped;
    return d.heard.outcome;
}

// What the device's run came to, decided once.
DeviceResult result_of(const Device& d, const Batch& batch) {
    const Heard& h = d.heard;
    DeviceResult r{};
    r.outcome = outcome_of(d);
    r.path = h.path[0] != '\0' ? h.path : d.adapter->path;
    if (h.versions_known) {
        r.bootloader = Version{h.version[0], h.version[1]};
        r.before = Version{h.version[2], h.version[3]};
    }
    // After: the file's version once every block is in; unchanged when
    // nothing was erased; unknown when the erase began and the run broke off.
    if (r.outcome == StationOutcome::Completed) {
        r.after = batch.file.version;
    } else if (!h.erase_begun) {
        r.after = r.before;
    }
    // A block was on its way when the link failed, or when the child died.
    const bool broke_off_in_a_block =
        h.erase_ok && (r.outcome == StationOutcome::LinkError || !h.end_seen);
    r.blocks_sent = h.judged + (broke_off_in_a_block ? 1 : 0);
    r.duration_ms = d.started ? os_now_ms() - d.start_ms : 0;
    return r;
}

// A device's record, on the report and with --json on standard output; a
// record that cannot be written is named and fails the run.
void write_record(const Device& d, Batch& batch) {
    const BatchOptions& options = *batch.options;
    const char* serial = d.adapter->serial;
    if (!record_json(d, batch, record_line, sizeof record_line)) {
        std::fprintf(stderr, "pelstation: the record of %s does not fit its line\n", terminal_text(serial));
        batch.record_lost = true;
        return;
    }
    if (options.report != nullptr && !os_report_append(record_line)) {
        std::fprintf(stderr, "pelstation: %s: the record of %s could not be written\n",
                     options.report, terminal_text(serial));
        batch.record_lost = true;
    }
    if (options.json) {
        std::fputs(record_line, stdout);
        std::fflush(stdout);
    }
}

void device_ended(Device& d, Batch& batch) {
    if (d.child != nullptr) d.child_end = os_finish(d.child);
    d.child = nullptr;
    if (d.log != nullptr) {
        const bool written = std::ferror(d.log) == 0;
        if (std::fclose(d.log) != 0 || !written) {
            std::fprintf(stderr, "pelstation: %s: its transcript in %s is incomplete\n",
                         terminal_text(d.adapter->serial), batch.options->log_dir);
            batch.log_lost = true;
        }
        d.log = nullptr;
    }
    d.ended = true;
    d.end_phase = d.phase;
    d.phase = Phase::Ended;
    d.result = result_of(d, batch);
    write_record(d, batch);
}

// Whether every device still running waits at its prompt: the versions of
// the whole batch are known.
bool batch_at_prompt(const Batch& batch) {
    bool any = false;
    for (int i = 0; i < batch.device_count; ++i) {
        const Device& d = batch.devices[i];
        if (d.ended || d.answered) continue;
        if (!d.heard.versions_known) return false;
        any = true;
    }
    return any;
}

void ask_batch(Batch& batch) {
    const int waiting = show_waiting(batch);
    char file_version[16];
    version_text(batch.file.version, file_version, sizeof file_version);
    char question[96];
    std::snprintf(question, sizeof question, "Update %d device%s to %s (Y or N)? ", waiting,
                  waiting == 1 ? "" : "s", file_version);
    const bool yes = os_ask_yes(question);
    // A stop while the question waited is no answer: the devices are
    // stopped, not declined.
    if (os_stop_requested()) return;
    for (int i = 0; i < batch.device_count; ++i) {
        Device& d = batch.devices[i];
        if (!d.ended && !d.answered) answer(d, yes);
    }
}

// --log-dir's file for device `d`: its serial number (through the file
// names' alphabet: a serial number is the adapter's to say, and may hold
// "../" or a byte no file system takes) and start time (UTC, without the
// colons Windows refuses in a name). Never opened through a link.
void open_log(Device& d, Batch& batch) {
    const char* dir = batch.options->log_dir;
    if (dir == nullptr) return;
    char stamp[32];
    size_t n = 0;
    for (const char* p = d.start_time; *p != '\0' && n + 1 < sizeof stamp; ++p) {
        if (*p != '-' && *p != ':') stamp[n++] = *p;
    }
    stamp[n] = '\0';
    char serial[3 * SERIAL_CAPACITY + 1];
    file_name_text(d.adapter->serial, serial, sizeof serial);
    static char path[FILE_PATH_LIMIT + sizeof serial + 64];
    std::snprintf(path, sizeof path, "%s/%s-%s.log", dir, serial, stamp);
    d.log = os_log_open(path);
    if (d.log == nullptr) {
        std::fprintf(stderr, "pelstation: %s: cannot be written\n", path);
        batch.log_lost = true;
    }
}

// Starts every device's child in turn; a stop that comes meanwhile starts no
// further one. A device not started gets its record at once.
void start_devices(Batch& batch) {
    for (int i = 0; i < batch.device_count; ++i) {
        Device& d = batch.devices[i];
        d.phase = Phase::Starting;
        d.percent = -1;
        d.shown_percent = -2;  // nothing shown yet: its first state is shown, whichever
        d.shown_phase = Phase::Ended;
        d.child_end = ChildEnd{-1, -1};
        os_utc_time(d.start_time, sizeof d.start_time);
        d.start_ms = d.heard_ms = os_now_ms();
        if (os_stop_requested()) {
            d.heard.outcome = StationOutcome::NotStarted;
            device_ended(d, batch);
            show_state(d, batch.progress_terminal);
            continue;
        }
        const char* args[] = {"--device", d.adapter->serial, "--sha256", batch.file.sha256,
                              batch.options->file, nullptr};
        d.child = os_spawn(args);
        if (d.child == nullptr) {
            std::fprintf(stderr, "pelstation: %s: cannot start its update\n",
                         terminal_text(d.adapter->serial));
            d.heard.outcome = StationOutcome::StartFailed;
            device_ended(d, batch);
            show_state(d, batch.progress_terminal);
            continue;
        }
        d.started = true;
        d.phase = Phase::Connecting;
        open_log(d, batch);
        d.heard.outcome = StationOutcome::LinkError;
        show_state(d, batch.progress_terminal);
    }
}

// Whether device `d` has been quiet for longer than any run may be: one
// waiting at the prompt for the batch's answer is not.
bool stuck(const Device& d, uint64_t now) {
    if (d.ended || (d.heard.versions_known && !d.answered)) return false;
    return now - d.heard_ms > SILENCE_LIMIT_MS;
}

bool any_running(const Batch& batch) {
    for (int i = 0; i < batch.device_count; ++i) {
        if (!batch.devices[i].ended) return true;
    }
    return false;
}

// A first stop is passed on to every device, to end after its current
// block; a second ends whoever has not stopped yet by force.
void pass_stops(Batch& batch, bool& stop_passed, bool& forced_all) {
    if (os_stop_requested() && !stop_passed) {
        stop_passed = true;
        std::fprintf(stderr, "pelstation: stopping every device after its current block\n");
        for (int i = 0; i < batch.device_count; ++i) {
            Device& d = batch.devices[i];
            if (d.ended) continue;
            os_send(d.child, STOP);
            // The stop is its answer: from now on its silence counts.
            d.answered = true;
            d.heard_ms = os_now_ms();
        }
    }
    if (os_stop_count() >= 2 && !forced_all) {
        forced_all = true;
        std::fprintf(stderr, "pelstation: stopped again: ending every device still running "
                             "by force\n");
        for (int i = 0; i < batch.device_count; ++i) {
            Device& d = batch.devices[i];
            if (d.ended) continue;
            d.forced = true;
            os_kill(d.child);
        }
    }
}

void end_stuck(Batch& batch) {
    const uint64_t now = os_now_ms();
    for (int i = 0; i < batch.device_count; ++i) {
        Device& d = batch.devices[i];
        if (d.forced || !stuck(d, now)) continue;
        std::fprintf(stderr, "pelstation: %s: silent for %u s while %s; ended by force\n",
                     terminal_text(d.adapter->serial), static_cast<unsigned>(SILENCE_LIMIT_MS / 1000),
                     phase_name(d.phase));
        d.forced = true;
        os_kill(d.child);
    }
}

void read_children(Batch& batch) {
    for (int i = 0; i < batch.device_count; ++i) {
        Device& d = batch.devices[i];
        if (d.ended) continue;
        char bytes[512];
        int got;
        while ((got = os_read(d.child, bytes, sizeof bytes)) > 0) child_output(d, bytes, got, batch);
        if (got < 0) device_ended(d, batch);
        show_state(d, batch.progress_terminal);
    }
}

}  // namespace

void run_devices(Batch& batch) {
    start_devices(batch);
    bool stop_passed = false;
    bool forced_all = false;
    bool asked = batch.options->yes;
    while (any_running(batch)) {
        StationChild* children[MAX_DEVICES];
        for (int i = 0; i < batch.device_count; ++i) children[i] = batch.devices[i].child;
        os_wait(children, batch.device_count, 200);
        pass_stops(batch, stop_passed, forced_all);
        end_stuck(batch);
        read_children(batch);
        if (!asked && !stop_passed && batch_at_prompt(batch)) {
            asked = true;
            ask_batch(batch);
        }
    }
}
