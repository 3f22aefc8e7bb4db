// The batch. The file is checked once before any adapter is touched; the
// adapters are listed once, before any update starts (the vendor's list
// resets every adapter it reaches); then one child per device runs the
// update while this process shows their progress, answers their prompts and
// passes a stop on. A device's record is written the moment it ends; every
// device chosen gets exactly one, whether it completed, failed, was stopped,
// never started, crashed or had to be ended by force.
#include "station_batch.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "adapter/adapter_list.h"
#include "device_console.h"
#include "image/file_layout.h"
#include "image/update_image.h"
#include "link/deadline.h"
#include "procedure/block_programming.h"
#include "file_digest.h"
#include "outside_text.h"
#include "station_device.h"
#include "image/image_signature.h"
#include "platform/file_read.h"
#include "station_report.h"

namespace {

enum class Phase { Starting, Connecting, Waiting, Erasing, Programming, Ended };

// The longest a running child may go without a line: its longest stretch
// without one (three handshakes and the version query, or the erase: each a
// few waits of which the longest the procedure allows is LONGEST_WAIT), with
// room to spare. A child quiet for longer is stuck (in a library call that
// never returns) and is ended by force.
constexpr uint64_t SILENCE_LIMIT_MS = 3 * LONGEST_WAIT;

struct Device {
    const AdapterEntry* adapter;
    bool started;       // its child runs, or ran
    bool forced;        // ended by force: a second stop, or silence
    Phase end_phase;    // where its run was when it ended
    ChildEnd child_end;
    uint64_t heard_ms;  // its last line, or the last answer or stop it was sent
    char pending[256];  // the child's output since its last line end
    int pending_length;
    Phase phase;
    int percent;        // -1 before the first figure
    bool versions_known;
    int version[4];     // bootloader major, minor; installed major, minor
    bool answered;
    bool skipped;
    bool erase_begun;   // the device was told Y: its firmware may be gone
    bool erase_ok;
    bool ended;
    bool end_line_seen;
    char outcome[24];
    unsigned judged, resent;
    char path[64];
    char start_time[32];
    uint64_t start_ms, duration_ms;
    Phase shown_phase;
    int shown_percent;
    std::FILE* log;     // --log-dir: its whole transcript
};

AdapterEntry adapters[ADAPTER_LIST_CAPACITY];
uint32_t adapter_count;
Device devices[MAX_DEVICES];
int device_count;

int file_major, file_minor;
uint16_t file_crc;
char file_sha256[2 * SHA256_LENGTH + 1];  // the file as checked, for every child
bool record_lost;  // a record could not be written: the run is no success
bool log_lost;     // nor can a transcript that --log-dir asked for
bool progress_terminal;
char run_id[48];   // in every record: which lines one batch wrote
char host[256];
uint64_t batch_start_ms;

// The longest update-file path taken: with every byte escaped, a record
// still fits its line.
constexpr size_t FILE_PATH_LIMIT = 32767;
char record_line[6 * FILE_PATH_LIMIT + 4096];

const char* phase_name(Phase phase) {
    switch (phase) {
        case Phase::Starting: return "starting";
        case Phase::Connecting: return "connecting";
        case Phase::Waiting: return "waiting for the answer";
        case Phase::Erasing: return "erasing";
        case Phase::Programming: return "programming";
        case Phase::Ended: return "ended";
    }
    return "";
}

// The phase as a record names it.
const char* phase_key(Phase phase) {
    return phase == Phase::Waiting ? "waiting" : phase_name(phase);
}

// "1.9", "none" or "-".
void version_text(int major, int minor, char* text, size_t size) {
    if (major < 0) {
        std::snprintf(text, size, "-");
    } else if (major == 255 && minor == 255) {
        std::snprintf(text, size, "none");
    } else {
        std::snprintf(text, size, "%d.%d", major, minor);
    }
}

void show(Device& d) {
    if (d.phase == d.shown_phase && d.percent == d.shown_percent) return;
    // Off a terminal (a log file, a supervisor's pipe) a line per tenth of
    // the programming is enough.
    if (!progress_terminal && d.phase == d.shown_phase && d.phase == Phase::Programming &&
        d.shown_percent >= 0 && d.percent / 10 == d.shown_percent / 10) {
        return;
    }
    d.shown_phase = d.phase;
    d.shown_percent = d.percent;
    if (d.phase == Phase::Ended) {
        std::fprintf(stderr, "%-15s %s\n", terminal_text(d.adapter->serial), d.skipped ? "Skipped" : d.outcome);
    } else if (d.phase == Phase::Programming && d.percent >= 0) {
        std::fprintf(stderr, "%-15s %s %d %%\n", terminal_text(d.adapter->serial), phase_name(d.phase), d.percent);
    } else {
        std::fprintf(stderr, "%-15s %s\n", terminal_text(d.adapter->serial), phase_name(d.phase));
    }
}

bool installed_same(const Device& d) {
    return d.versions_known && d.version[2] == file_major && d.version[3] == file_minor &&
           !(d.version[2] == 255 && d.version[3] == 255);
}

void answer(int index, bool yes) {
    Device& d = devices[index];
    d.answered = true;
    d.heard_ms = os_now_ms();
    os_send(index, yes ? ANSWER_YES : ANSWER_NO);
}

// One line of a child. Only its own '@' lines are read; the rest is the
// console text of the run, for a person and the transcript: its wording may
// change without changing what is recorded.
void child_line(int index, const char* line, const BatchOptions& options) {
    Device& d = devices[index];
    if (line[0] != CHILD_LINE_MARK) return;
    int v[4];
    char outcome[24], path[64];
    unsigned judged, resent, number, count;
    if (std::sscanf(line + 1, "versions %d %d %d %d", &v[0], &v[1], &v[2], &v[3]) == 4) {
        std::memcpy(d.version, v, sizeof v);
        d.versions_known = true;
        d.phase = Phase::Waiting;
        if (options.skip_same && installed_same(d)) {
            d.skipped = true;
            answer(index, false);
        } else if (options.yes) {
            answer(index, true);
        }
    } else if (std::strcmp(line + 1, "erasing") == 0) {
        d.erase_begun = true;
        d.phase = Phase::Erasing;
    } else if (std::strcmp(line + 1, "erased") == 0) {
        d.erase_ok = true;
        d.phase = Phase::Programming;
    } else if (std::sscanf(line + 1, "block %u %u", &number, &count) == 2 && number >= 1) {
        ++d.judged;
        // As pelupdate figures it: the start of the block taken, in the
        // payload.
        const uint64_t payload = image_payload_length();
        if (payload > 0) {
            d.percent = static_cast<int>((number - 1) * uint64_t{BLOCK_SIZE} * 100 / payload);
        }
    } else if (std::sscanf(line + 1, "refused %u %u", &number, &count) == 2) {
        ++d.judged;
        if (d.percent < 0) d.percent = 0;  // a refused first block: 0 % all the same
    } else if (std::sscanf(line + 1, "end %23s %u %u %63s", outcome, &judged, &resent, path) == 4) {
        std::snprintf(d.outcome, sizeof d.outcome, "%s", outcome);
        d.judged = judged;
        d.resent = resent;
        std::snprintf(d.path, sizeof d.path, "%s", path);
        d.end_line_seen = true;
    }
}

void child_output(int index, const char* bytes, int n, const BatchOptions& options) {
    Device& d = devices[index];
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
        child_line(index, d.pending, options);
        d.pending_length = 0;
    }
}

// A device's record, on the report and with --json on standard
// output; a record that cannot be written is named and fails the run.
void write_record(const DeviceRecord& r, const BatchOptions& options) {
    if (!record_json(r, record_line, sizeof record_line)) {
        std::fprintf(stderr, "pelstation: the record of %s does not fit its line\n", terminal_text(r.serial));
        record_lost = true;
        return;
    }
    if (options.report != nullptr && !os_report_append(record_line)) {
        std::fprintf(stderr, "pelstation: %s: the record of %s could not be written\n",
                     options.report, terminal_text(r.serial));
        record_lost = true;
    }
    if (options.json) {
        std::fputs(record_line, stdout);
        std::fflush(stdout);
    }
}

// The outcome of a device's run as its record names it.
void settle_outcome(Device& d) {
    if (!d.started) return;  // StartFailed or NotStarted, set where it did not start
    if (d.forced) {
        std::snprintf(d.outcome, sizeof d.outcome, "Killed");
    } else if (!d.end_line_seen) {
        // Died before its last line without being asked to: whatever it got
        // to, it did not end as the procedure ends.
        std::snprintf(d.outcome, sizeof d.outcome, "Crashed");
    }
}

void device_ended(int index, const BatchOptions& options) {
    Device& d = devices[index];
    d.child_end = d.started ? os_finish(index) : ChildEnd{-1, -1};
    if (d.log != nullptr) {
        const bool written = std::ferror(d.log) == 0;
        if (std::fclose(d.log) != 0 || !written) {
            std::fprintf(stderr, "pelstation: %s: its transcript in %s is incomplete\n",
                         terminal_text(d.adapter->serial), options.log_dir);
            log_lost = true;
        }
        d.log = nullptr;
    }
    d.ended = true;
    d.end_phase = d.phase;
    d.phase = Phase::Ended;
    d.duration_ms = d.started ? os_now_ms() - d.start_ms : 0;
    settle_outcome(d);
    const bool completed = std::strcmp(d.outcome, "Completed") == 0;
    const bool declined = std::strcmp(d.outcome, "Declined") == 0;
    if (d.skipped && !declined) d.skipped = false;  // a failure before the answer is no skip

    DeviceRecord r{};
    r.run = run_id;
    r.host = host;
    std::snprintf(r.time, sizeof r.time, "%s", d.start_time);
    r.serial = d.adapter->serial;
    r.path = d.path[0] != '\0' ? d.path : d.adapter->path;
    r.location = d.adapter->location;
    r.boot_major = d.versions_known ? d.version[0] : -1;
    r.boot_minor = d.versions_known ? d.version[1] : -1;
    r.before_major = d.versions_known ? d.version[2] : -1;
    r.before_minor = d.versions_known ? d.version[3] : -1;
    // After: the file's version once every block is in; unchanged when
    // nothing was erased; unknown when the erase began and the run broke off.
    r.after_major = r.after_minor = -1;
    if (completed) {
        r.after_major = file_major;
        r.after_minor = file_minor;
    } else if (d.versions_known && !d.erase_begun) {
        r.after_major = d.version[2];
        r.after_minor = d.version[3];
    }
    r.file = options.file;
    r.file_major = file_major;
    r.file_minor = file_minor;
    r.file_crc = file_crc;
    r.outcome = d.skipped ? "Skipped" : d.outcome;
    r.phase = phase_key(d.end_phase);
    r.exit_status = d.child_end.exit_status;
    r.signal = d.child_end.signal;
    // A block was on its way when the link failed, or when the child died.
    const bool broke_off_in_a_block = d.erase_ok && (std::strcmp(d.outcome, "LinkError") == 0 ||
                                                     !d.end_line_seen);
    r.blocks_sent = d.judged + (broke_off_in_a_block ? 1 : 0);
    r.blocks_resent = d.resent;
    r.duration_ms = d.duration_ms;
    write_record(r, options);
}

// Whether every device still running waits at its prompt: the versions of
// the whole batch are known.
bool batch_at_prompt() {
    bool any = false;
    for (int i = 0; i < device_count; ++i) {
        const Device& d = devices[i];
        if (d.ended || d.answered) continue;
        if (!d.versions_known) return false;
        any = true;
    }
    return any;
}

void ask_batch() {
    char file_version[16];
    version_text(file_major, file_minor, file_version, sizeof file_version);
    int waiting = 0;
    std::fprintf(stderr, "\n%-15s %-10s %-10s %s\n", "ADAPTER", "BOOTLOADER", "INSTALLED", "FILE");
    for (int i = 0; i < device_count; ++i) {
        const Device& d = devices[i];
        if (d.ended || d.answered) continue;
        ++waiting;
        char boot[16], installed[16];
        version_text(d.version[0], d.version[1], boot, sizeof boot);
        version_text(d.version[2], d.version[3], installed, sizeof installed);
        std::fprintf(stderr, "%-15s %-10s %-10s %s%s\n", terminal_text(d.adapter->serial), boot, installed,
                     file_version, installed_same(d) ? "  (the same)" : "");
    }
    char question[96];
    std::snprintf(question, sizeof question, "Update %d device%s to %s (Y or N)? ", waiting,
                  waiting == 1 ? "" : "s", file_version);
    const bool yes = os_ask_yes(question);
    // A stop while the question waited is no answer: the devices are
    // stopped, not declined.
    if (os_stop_requested()) return;
    for (int i = 0; i < device_count; ++i) {
        if (!devices[i].ended && !devices[i].answered) answer(i, yes);
    }
}

void summary() {
    std::fprintf(stderr, "\n%-15s %-14s %-7s %-7s %-12s %7s %7s %9s\n", "ADAPTER", "PATH", "BEFORE",
                 "AFTER", "OUTCOME", "BLOCKS", "RESENT", "SECONDS");
    for (int i = 0; i < device_count; ++i) {
        const Device& d = devices[i];
        char before[16], after[16];
        version_text(d.versions_known ? d.version[2] : -1, d.version[3], before, sizeof before);
        const bool completed = std::strcmp(d.outcome, "Completed") == 0;
        if (completed) {
            version_text(file_major, file_minor, after, sizeof after);
        } else if (d.versions_known && !d.erase_begun) {
            std::snprintf(after, sizeof after, "%s", before);
        } else {
            std::snprintf(after, sizeof after, "-");
        }
        const bool broke_off =
            d.erase_ok && (std::strcmp(d.outcome, "LinkError") == 0 || !d.end_line_seen);
        std::fprintf(stderr, "%-15s %-14s %-7s %-7s %-12s %7u %7u %5llu.%03llu\n", terminal_text(d.adapter->serial),
                     d.path[0] != '\0' ? d.path : d.adapter->path, before, after,
                     d.skipped ? "Skipped" : d.outcome, d.judged + (broke_off ? 1u : 0u), d.resent,
                     static_cast<unsigned long long>(d.duration_ms / 1000),
                     static_cast<unsigned long long>(d.duration_ms % 1000));
    }
    // The batch in one line, for a glance down a log.
    int completed = 0, skipped = 0, stopped = 0, failed = 0;
    for (int i = 0; i < device_count; ++i) {
        const Device& d = devices[i];
        if (d.skipped) {
            ++skipped;
        } else if (std::strcmp(d.outcome, "Completed") == 0) {
            ++completed;
        } else if (std::strcmp(d.outcome, "UserAbort") == 0 ||
                   std::strcmp(d.outcome, "NotStarted") == 0) {
            ++stopped;
        } else {
            ++failed;
        }
    }
    const uint64_t ms = os_now_ms() - batch_start_ms;
    std::fprintf(stderr, "%-15s %d device%s: %d completed, %d skipped, %d stopped, %d failed in "
                         "%llu.%03llu s%s\n",
                 "TOTAL", device_count, device_count == 1 ? "" : "s", completed, skipped, stopped,
                 failed, static_cast<unsigned long long>(ms / 1000),
                 static_cast<unsigned long long>(ms % 1000),
                 record_lost ? "; records missing from the report" : "");
}

// The adapters the options choose, or an exit status when they choose none,
// or one that cannot be told from another.
int choose(const BatchOptions& options) {
    bool vendor_busy = false;
    adapter_count = adapter_list(adapters, ADAPTER_LIST_CAPACITY, &vendor_busy);
    if (vendor_busy && options.all) {
        // "Every adapter" would be those of ftdi_sio alone, and the run would
        // end as if it had updated them all.
        std::fprintf(stderr, "pelstation: an update holds adapters of the vendor's library, which "
                             "cannot be listed now, so --all cannot see every adapter; name them "
                             "with --adapter, or run again once it has ended\n");
        return STATUS_NO_ADAPTER;
    }
    if (vendor_busy) {
        // Another run holds an adapter, and the library's list would reset
        // it. A serial number asked for by name is tried all the same: the
        // open by serial number disturbs no other adapter, and the claim on
        // the serial number keeps two runs off one adapter.
        std::fprintf(stderr, "pelstation: an update holds adapters of the vendor's library, which "
                             "cannot be listed now; a serial number chosen by --adapter is tried "
                             "without the check for a shared one\n");
        for (int k = 0; k < options.serial_count && adapter_count < ADAPTER_LIST_CAPACITY; ++k) {
            bool listed = false;
            for (uint32_t i = 0; i < adapter_count; ++i) {
                listed = listed || std::strcmp(adapters[i].serial, options.serials[k]) == 0;
            }
            if (listed) continue;
            AdapterEntry& e = adapters[adapter_count++];
            e = AdapterEntry{};
            std::snprintf(e.serial, sizeof e.serial, "%s", options.serials[k]);
            std::snprintf(e.path, sizeof e.path, "D2XX");
            std::snprintf(e.location, sizeof e.location, "-");
        }
    }
    device_count = 0;
    for (uint32_t i = 0; i < adapter_count; ++i) {
        const AdapterEntry& a = adapters[i];
        // --all means the adapters of the devices meant, not a GPS or a
        // console cable that happens to be an FTDI one too.
        bool chosen = options.all &&
                      (options.match == nullptr || std::strstr(a.description, options.match) != nullptr);
        for (int k = 0; k < options.serial_count; ++k) {
            if (std::strcmp(options.serials[k], a.serial) == 0) chosen = true;
        }
        if (!chosen) continue;
        if (a.serial[0] == '\0') {
            std::fprintf(stderr, "pelstation: the adapter at %s (%s) has no serial number to "
                                 "choose it by\n", a.path, a.location);
            return STATUS_NO_ADAPTER;
        }
        for (int k = 0; k < device_count; ++k) {
            const AdapterEntry& b = *devices[k].adapter;
            if (std::strcmp(a.serial, b.serial) == 0) {
                // A batch of other adapters too is refused whole, not only
                // these two.
                std::fprintf(stderr, "pelstation: serial number %s is shared by two adapters, "
                                     "%s at %s and %s at %s; %s\n",
                             terminal_text(a.serial), b.path, b.location, a.path, a.location,
                             options.all || options.serial_count > 1 ? "no device is updated"
                                                                     : "neither is updated");
                return STATUS_NO_ADAPTER;
            }
        }
        if (device_count == MAX_DEVICES) {
            std::fprintf(stderr, "pelstation: at most %d devices in one batch\n", MAX_DEVICES);
            return STATUS_USAGE;
        }
        devices[device_count++].adapter = &a;
    }
    for (int k = 0; k < options.serial_count; ++k) {
        bool found = false;
        for (int i = 0; i < device_count; ++i) {
            if (std::strcmp(devices[i].adapter->serial, options.serials[k]) == 0) found = true;
        }
        if (!found) {
            // Serial numbers are compared as given; one that differs only in
            // the letters' case is named, not taken.
            const char* alike = nullptr;
            for (uint32_t i = 0; i < adapter_count && alike == nullptr; ++i) {
                const char* a = adapters[i].serial;
                const char* b = options.serials[k];
                while (*a != '\0' && *b != '\0' && (*a == *b || ((*a ^ *b) == 0x20 &&
                       ((*a | 0x20) >= 'a' && (*a | 0x20) <= 'z')))) {
                    ++a;
                    ++b;
                }
                if (*a == '\0' && *b == '\0') alike = adapters[i].serial;
            }
            std::fprintf(stderr, "pelstation: no adapter with serial number %s",
                         terminal_text(options.serials[k]));
            if (alike != nullptr) {
                std::fprintf(stderr, " (there is %s: serial numbers are compared as given, "
                                     "letter case included)", terminal_text(alike));
            }
            std::fprintf(stderr, "\n");
            return STATUS_NO_ADAPTER;
        }
    }
    if (device_count == 0) {
        std::fprintf(stderr, "pelstation: no adapter found\n");
        return STATUS_NO_ADAPTER;
    }
    return STATUS_DONE;
}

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

}  // namespace

namespace {

// --log-dir's file for device `d`: its serial number (through the file
// names' alphabet: a serial number is the adapter's to say, and may hold
// "../" or a byte no file system takes) and start time (UTC, without the
// colons Windows refuses in a name). Never opened through a link.
void open_log(Device& d, const BatchOptions& options) {
    if (options.log_dir == nullptr) return;
    char stamp[32];
    size_t n = 0;
    for (const char* p = d.start_time; *p != '\0' && n + 1 < sizeof stamp; ++p) {
        if (*p != '-' && *p != ':') stamp[n++] = *p;
    }
    stamp[n] = '\0';
    char serial[3 * SERIAL_CAPACITY + 1];
    file_name_text(d.adapter->serial, serial, sizeof serial);
    static char path[FILE_PATH_LIMIT + sizeof serial + 64];
    std::snprintf(path, sizeof path, "%s/%s-%s.log", options.log_dir, serial, stamp);
    d.log = os_log_open(path);
    if (d.log == nullptr) {
        std::fprintf(stderr, "pelstation: %s: cannot be written\n", path);
        log_lost = true;
    }
}

// Starts every device's child in turn; a stop that comes meanwhile starts no
// further one. A device not started gets its record at once.
void start_devices(const BatchOptions& options) {
    for (int i = 0; i < device_count; ++i) {
        Device& d = devices[i];
        d.phase = Phase::Starting;
        d.percent = -1;
        d.shown_percent = -2;  // nothing shown yet: its first state is shown, whichever
        d.shown_phase = Phase::Ended;
        os_utc_time(d.start_time, sizeof d.start_time);
        d.start_ms = d.heard_ms = os_now_ms();
        if (os_stop_requested()) {
            std::snprintf(d.outcome, sizeof d.outcome, "NotStarted");
            device_ended(i, options);
            show(d);
            continue;
        }
        const char* args[] = {"--device", d.adapter->serial, "--sha256", file_sha256, options.file,
                              nullptr};
        if (!os_spawn(i, args)) {
            std::fprintf(stderr, "pelstation: %s: cannot start its update\n",
                         terminal_text(d.adapter->serial));
            std::snprintf(d.outcome, sizeof d.outcome, "StartFailed");
            device_ended(i, options);
            show(d);
            continue;
        }
        d.started = true;
        d.phase = Phase::Connecting;
        open_log(d, options);
        std::snprintf(d.outcome, sizeof d.outcome, "LinkError");
        show(d);
    }
}

// Whether device `index` has been quiet for longer than any run may be: one
// waiting at the prompt for the batch's answer is not.
bool stuck(const Device& d, uint64_t now) {
    if (d.ended || (d.versions_known && !d.answered)) return false;
    return now - d.heard_ms > SILENCE_LIMIT_MS;
}

}  // namespace

int batch_update(const BatchOptions& options) {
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
    file_read_use_path(options.file);
    if (PhaseEnd end = image_load()) {
        std::fprintf(stderr, "pelstation: %s: %s\n", options.file, refusal_reason(*end));
        return STATUS_USAGE;
    }
    file_major = image_version_major();
    file_minor = image_version_minor();
    file_crc = file_stored_crc(update_image.bytes, update_image.length);
    uint8_t digest[SHA256_LENGTH];
    pel_sha256(update_image.bytes, update_image.length, digest);
    for (size_t i = 0; i < SHA256_LENGTH; ++i) {
        std::snprintf(file_sha256 + 2 * i, 3, "%02x", digest[i]);
    }

    // A record that could never be written is known before any device is
    // touched.
    if (options.report != nullptr) {
        char why[160];
        if (!os_report_open(options.report, why, sizeof why)) {
            std::fprintf(stderr, "pelstation: %s: the report cannot be opened for writing (%s); no "
                                 "device was touched\n", options.report, why);
            return STATUS_USAGE;
        }
    }

    if (options.log_dir != nullptr && !os_folder_writable(options.log_dir)) {
        std::fprintf(stderr, "pelstation: %s: no transcript can be written in it; no device was "
                             "touched\n", options.log_dir);
        return STATUS_USAGE;
    }

    if (const int status = choose(options); status != STATUS_DONE) return status;

    if (options.dry_run) {
        // What a run would do, as far as it is known without a device.
        for (int i = 0; i < device_count; ++i) {
            const AdapterEntry& a = *devices[i].adapter;
            std::printf("%-15s %-14s %s\n", terminal_text(a.serial), a.path, a.location);
        }
        std::fprintf(stderr, "pelstation: %s (version %d.%d) would be offered to %d device%s; "
                             "none was touched\n", options.file, file_major, file_minor,
                     device_count, device_count == 1 ? "" : "s");
        return STATUS_DONE;
    }
    progress_terminal = os_progress_on_terminal();

    char started[32];
    os_utc_time(started, sizeof started);
    std::snprintf(run_id, sizeof run_id, "%s-%lu", started, os_process_id());
    os_host_name(host, sizeof host);
    batch_start_ms = os_now_ms();
    start_devices(options);

    bool stop_passed = false;
    bool forced_all = false;
    bool asked = options.yes;
    for (;;) {
        bool running = false;
        for (int i = 0; i < device_count; ++i) running = running || !devices[i].ended;
        if (!running) break;
        os_wait(device_count, 200);
        if (os_stop_requested() && !stop_passed) {
            stop_passed = true;
            std::fprintf(stderr, "pelstation: stopping every device after its current block\n");
            for (int i = 0; i < device_count; ++i) {
                if (devices[i].ended) continue;
                os_send(i, STOP);
                // The stop is its answer: from now on its silence counts.
                devices[i].answered = true;
                devices[i].heard_ms = os_now_ms();
            }
        }
        // A second stop: whoever has not stopped yet is ended now.
        if (os_stop_count() >= 2 && !forced_all) {
            forced_all = true;
            std::fprintf(stderr, "pelstation: stopped again: ending every device still running "
                                 "by force\n");
            for (int i = 0; i < device_count; ++i) {
                if (devices[i].ended) continue;
                devices[i].forced = true;
                os_kill(i);
            }
        }
        const uint64_t now = os_now_ms();
        for (int i = 0; i < device_count; ++i) {
            Device& d = devices[i];
            if (d.forced || !stuck(d, now)) continue;
            std::fprintf(stderr, "pelstation: %s: silent for %u s while %s; ended by force\n",
                         terminal_text(d.adapter->serial), static_cast<unsigned>(SILENCE_LIMIT_MS / 1000),
                         phase_name(d.phase));
            d.forced = true;
            os_kill(i);
        }
        for (int i = 0; i < device_count; ++i) {
            Device& d = devices[i];
            if (d.ended) continue;
            char bytes[512];
            int got;
            while ((got = os_read(i, bytes, sizeof bytes)) > 0) child_output(i, bytes, got, options);
            if (got < 0) device_ended(i, options);
            show(d);
        }
        if (!asked && !stop_passed && batch_at_prompt()) {
            asked = true;
            ask_batch();
        }
    }
    summary();
    if (record_lost || log_lost) return STATUS_FAILED;
    for (int i = 0; i < device_count; ++i) {
        const Device& d = devices[i];
        if (!d.skipped && std::strcmp(d.outcome, "Completed") != 0) return STATUS_FAILED;
    }
    return STATUS_DONE;
}

int list_adapters(bool json) {
    bool vendor_busy = false;
    adapter_count = adapter_list(adapters, ADAPTER_LIST_CAPACITY, &vendor_busy);
    if (vendor_busy) {
        std::fprintf(stderr, "pelstation: an update holds adapters of the vendor's library, which "
                             "cannot be listed now\n");
    }
    if (!json) {
        std::printf("%-15s %-24s %-14s %-10s %s\n", "SERIAL", "DESCRIPTION", "PATH", "LOCATION",
                    "STATE");
    }
    for (uint32_t i = 0; i < adapter_count; ++i) {
        const AdapterEntry& a = adapters[i];
        if (json) {
            char serial[40], description[140], path[72], location[72];
            json_string(a.serial, serial, sizeof serial);
            json_string(a.description, description, sizeof description);
            json_string(a.path, path, sizeof path);
            json_string(a.location, location, sizeof location);
            std::printf("{\"serial\":%s,\"description\":%s,\"path\":%s,\"location\":%s,"
                        "\"held\":%s}\n",
                        serial, description, path, location, a.held ? "true" : "false");
        } else {
            std::printf("%-15s %-24s %-14s %-10s %s\n",
                        a.serial[0] ? terminal_text(a.serial) : "-", terminal_text(a.description),
                        a.path, a.location, a.held ? "held by another program" : "free");
        }
    }
    if (adapter_count == 0) std::fprintf(stderr, "pelstation: no FTDI adapter found\n");
    return STATUS_DONE;
}
