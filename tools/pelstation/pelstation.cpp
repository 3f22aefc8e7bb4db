// pelstation: the device behind each chosen FTDI adapter updated side by side,
// by serial number, without prompts when asked, with a record of each device.
// The technician's pelupdate stays as it is; this is a second front end on
// the same core.
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <string>
#include <vector>

#include <CLI/CLI.hpp>

#include "file_digest.h"
#include "image/maker_key_fingerprint.h"
#include "station_batch.h"
#include "station_device.h"
#include "station_os.h"
#include "value_options.h"

namespace {

// Goes to standard output for --help, and to the error stream after the message of every usage
// error.
const char USAGE[] =
    "usage: pelstation list [--json]\n"
    "       pelstation update FILE (--adapter SERIAL... | --all) [--yes] [--skip-same]\n"
    "                  [--report PATH] [--json] [--log-dir DIR] [--dry-run]\n"
    "                  [--match TEXT]\n"
    "       pelstation --version\n"
    "\n"
    "  list            every FTDI adapter: serial number, description, how it is\n"
    "                  reached, USB location, and whether another program holds it\n"
    "  --adapter S     update the device behind the adapter with serial number S\n"
    "                  (repeatable); --all: behind every adapter\n"
    "  --match TEXT    with --all: only the adapters whose description holds TEXT\n"
    "  --yes           answer Y for every device; without it one question is asked\n"
    "                  for the whole batch, on the terminal\n"
    "  --skip-same     leave a device whose installed version is the file's as it is\n"
    "  --report PATH   append one JSON line per device to PATH\n"
    "  --json          the same lines on standard output; all else goes to the\n"
    "                  error stream\n"
    "  --log-dir DIR   each device's whole transcript in DIR/SERIAL-TIME.log\n"
    "  --dry-run       name the devices a run would update, having checked the\n"
    "                  file and the report; no device is touched\n"
    "  --version       the version, and the maker's keys whose signature a file\n"
    "                  needs (or that unsigned files are accepted)\n"
    "\n"
    "  pelstation list --help and pelstation update --help tell more; \"--\" ends\n"
    "  the options; --report=PATH (so every option with a value) takes any PATH.\n"
    "\n"
    "exit status: 0 every device completed or was skipped, 1 a device failed or\n"
    "was stopped, 2 bad usage or the file missing or damaged, 3 no adapter (or\n"
    "two with one serial number) matched a choice\n";

// The version and what this build asks of an update file: the maker's keys'
// fingerprints, or that it takes unsigned files.
int show_version() {
    std::printf("pelstation %s\n", PELSTATION_VERSION);
    // A count of zero means this build takes unsigned files; otherwise each key's fingerprint is
    // printed, one per line, and the status is STATUS_DONE either way.
    const uint32_t count = maker_key_count();
    if (count == 0) {
        std::printf("maker's keys: none; unsigned update files are accepted\n");
        return STATUS_DONE;
    }
    std::printf("maker's keys: %u; update files must be signed by one of them (SHA-256 of each "
                "key's DER form):\n", static_cast<unsigned>(count));
    for (uint32_t k = 0; k < count; ++k) {
        char fingerprint[FINGERPRINT_TEXT_LENGTH + 1];
        maker_key_fingerprint(k, fingerprint);
        std::printf("  %s\n", fingerprint);
    }
    return STATUS_DONE;
}

// Writes the message and then the whole usage to the error stream, and gives STATUS_USAGE for the
// caller to return.
int usage_error(const std::string& message) {
    std::fprintf(stderr, "pelstation: %s\n\n%s", message.c_str(), USAGE);
    return STATUS_USAGE;
}

// The options of `update` that take a value, with what the value is.
const std::vector<ValueOption> UPDATE_VALUES = {
    {"--adapter", "a serial number", "a serial number", nullptr, false},
    {"--report", "a path", "a path", nullptr, false},
    {"--log-dir", "a folder", "a folder", nullptr, false},
    {"--match", "a text", "a text", nullptr, false}};
// The options of update that take no value; update_option recognises these and the names in
// UPDATE_VALUES.
const char* const UPDATE_FLAGS[] = {"--all", "--yes", "--skip-same", "--json", "--dry-run",
                                    "--help", "-h"};

// Whether `arg` (or its part before '=') names an option of `update`.
bool update_option(const std::string& arg) {
    // Only the part before '=' is compared, so "--report=out.jsonl" is recognised as --report; an
    // argument without '=' is compared whole, since find gives npos and substr then takes
    // everything.
    const std::string name = arg.substr(0, arg.find('='));
    for (const char* f : UPDATE_FLAGS) {
        if (name == f) return true;
    }
    for (const ValueOption& v : UPDATE_VALUES) {
        if (name == v.name) return true;
    }
    return false;
}

// Parses `args` (the command's own, without the program's and the command's
// name) with `command`; what follows "--" is positional whatever it looks
// like. False with the status in `status` when the run ends here: help was
// asked for, or the usage is wrong.
bool parse(CLI::App& command, std::vector<std::string> args, std::vector<std::string>& positional,
           int& status) {
    // Everything after the first "--" is set aside before CLI11 sees it, so a file named like an
    // option, such as "--all", is still positional; the "--" itself is dropped.
    std::vector<std::string> after;
    for (size_t i = 0; i < args.size(); ++i) {
        if (args[i] != "--") continue;
        after.assign(args.begin() + static_cast<std::ptrdiff_t>(i) + 1, args.end());
        args.resize(i);
        break;
    }
    // Unknown words are kept in remaining() instead of failing the parse, so positional arguments
    // can be gathered below.
    command.allow_extras();
    // CLI11's vector form of parse takes the arguments in reverse order, last first.
    std::reverse(args.begin(), args.end());
    try {
        command.parse(args);
    } catch (const CLI::CallForHelp&) {
        std::fputs(command.help().c_str(), stdout);
        status = STATUS_DONE;
        return false;
    } catch (const CLI::ParseError& e) {
        status = usage_error(e.what());
        return false;
    }
    // A leftover word before "--" is an unknown option if it starts with '-' and is longer than
    // one character; a lone "-" passes as a positional argument.
    for (const std::string& arg : command.remaining()) {
        if (arg.size() > 1 && arg[0] == '-') {
            status = usage_error("unknown option " + arg);
            return false;
        }
        positional.push_back(arg);
    }
    // The arguments after "--" come last, after those found among the options.
    positional.insert(positional.end(), after.begin(), after.end());
    return true;
}

int update_command(const std::vector<std::string>& args) {
    std::string error;
    // A value forgotten ("--report --json") is refused, not taken as the value.
    if (!values_given(args, UPDATE_VALUES, update_option, error)) return usage_error(error);
    BatchOptions options;
    CLI::App command("Updates the device behind each chosen FTDI adapter.", "pelstation update");
    std::vector<std::string> serials;
    std::string report, log_dir, match;
    // Each --adapter takes exactly one value and every repetition is kept, so "--adapter A
    // --adapter B" gives two serials.
    command.add_option("--adapter", serials, "the adapter with this serial number (repeatable)")
        ->type_name("SERIAL")
        ->expected(1)
        ->allow_extra_args(false)
        ->multi_option_policy(CLI::MultiOptionPolicy::TakeAll);
    command.add_flag("--all", options.all, "every adapter listed (with --match: some)");
    // Repeating --match, --report or --log-dir keeps only the last value given.
    command.add_option("--match", match, "with --all: only the adapters whose description holds "
                                         "TEXT")
        ->type_name("TEXT")
        ->multi_option_policy(CLI::MultiOptionPolicy::TakeLast);
    command.add_flag("--yes", options.yes, "answer Y for every device");
    command.add_flag("--skip-same", options.skip_same,
                     "leave a device whose installed version is the file's as it is");
    command.add_option("--report", report, "append one JSON line per device to PATH")
        ->type_name("PATH")
        ->multi_option_policy(CLI::MultiOptionPolicy::TakeLast);
    command.add_flag("--json", options.json, "the same lines on standard output");
    command.add_option("--log-dir", log_dir, "each device's whole transcript in DIR/SERIAL-TIME.log")
        ->type_name("DIR")
        ->multi_option_policy(CLI::MultiOptionPolicy::TakeLast);
    command.add_flag("--dry-run", options.dry_run, "name the devices a run would update");
    command.footer("The update file is the one positional argument; \"--\" ends the options.");
    std::vector<std::string> positional;
    int status = STATUS_DONE;
    // An early end, help shown or bad usage, returns its status before anything else is checked.
    if (!parse(command, args, positional, status)) return status;

    // A serial number must be 1 to 15 bytes long. A repeated serial is skipped before the limit is
    // checked, so duplicates never count toward MAX_DEVICES.
    for (const std::string& serial : serials) {
        if (serial.empty() || serial.size() > 15) return usage_error("not a serial number: " + serial);
        bool again = false;
        for (int k = 0; k < options.serial_count; ++k) again = again || serial == options.serials[k];
        if (again) continue;
        if (options.serial_count == MAX_DEVICES) return usage_error("too many adapters");
        // options keeps pointers into serials and the other local strings; they stay valid because
        // batch_update runs before this function returns.
        options.serials[options.serial_count++] = serial.c_str();
    }
    // Only an option actually given replaces the BatchOptions default.
    if (command.count("--report") != 0) options.report = report.c_str();
    if (command.count("--log-dir") != 0) options.log_dir = log_dir.c_str();
    if (command.count("--match") != 0) options.match = match.c_str();
    if (positional.empty()) return usage_error("no update file given");
    if (positional.size() > 1) return usage_error("one update file only; also given: " + positional[1]);
    options.file = positional[0].c_str();
    // True both when --all and --adapter come together and when neither is given: exactly one way
    // of choosing is required.
    if (options.all == (options.serial_count > 0)) {
        return usage_error("choose the adapters: --adapter SERIAL... or --all");
    }
    if (options.match != nullptr && !options.all) return usage_error("--match goes with --all");
    return batch_update(options);
}

int list_command(const std::vector<std::string>& args) {
    CLI::App command("Lists every FTDI adapter: serial number, description, how it is reached, "
                     "USB location, and whether another program holds it.", "pelstation list");
    bool json = false;
    command.add_flag("--json", json, "one JSON object per adapter");
    std::vector<std::string> positional;
    int status = STATUS_DONE;
    if (!parse(command, args, positional, status)) return status;
    // list accepts --json alone; any positional argument is a usage error.
    if (!positional.empty()) return usage_error("list takes --json only");
    return list_adapters(json);
}

// The 64 hex digits of a SHA-256 digest; false for anything else.
bool sha256_from_hex(const char* text, uint8_t* digest) {
    if (std::strlen(text) != 2 * SHA256_LENGTH) return false;
    for (size_t i = 0; i < 2 * SHA256_LENGTH; ++i) {
        const char c = text[i];
        const int v = c >= '0' && c <= '9' ? c - '0' : c >= 'a' && c <= 'f' ? c - 'a' + 10
                    : c >= 'A' && c <= 'F' ? c - 'A' + 10 : -1;
        if (v < 0) return false;
        // Even positions set a byte's high nibble and odd ones OR in its low nibble: "a1" gives
        // 0xA0 at i=0, then 0xA1 at i=1. Upper- and lower-case digits are both accepted.
        digest[i / 2] = static_cast<uint8_t>(i % 2 == 0 ? v << 4 : digest[i / 2] | v);
    }
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    // The child for one device: pelstation --device SERIAL --sha256 HEX FILE.
    if (argc == 6 && std::strcmp(argv[1], "--device") == 0 && std::strcmp(argv[3], "--sha256") == 0) {
        uint8_t sha256[SHA256_LENGTH];
        if (!sha256_from_hex(argv[4], sha256)) return STATUS_USAGE;
        return device_run(argv[2], argv[5], sha256);
    }
    try {
        // args skips the program's name and the command's name; with no arguments at all it is
        // empty.
        const std::vector<std::string> args(argv + (argc > 1 ? 2 : 1), argv + argc);
        if (argc >= 2 && std::strcmp(argv[1], "list") == 0) return list_command(args);
        if (argc >= 2 && std::strcmp(argv[1], "update") == 0) {
            // os_init runs for update only, not for list, help, version or the child.
            os_init();
            return update_command(args);
        }
        if (argc == 2 && (std::strcmp(argv[1], "--help") == 0 || std::strcmp(argv[1], "-h") == 0)) {
            std::fputs(USAGE, stdout);
            return STATUS_DONE;
        }
        if (argc == 2 && std::strcmp(argv[1], "--version") == 0) return show_version();
        // No argument, or an unrecognised first one, including --help or --version followed by
        // more words, is a usage error.
        return usage_error(argc < 2 ? "no command given"
                                    : std::string("unknown command ") + argv[1]);
    } catch (const std::exception& e) {
        // Not expected (the parsing's own errors are caught), but never an
        // abort instead of a status.
        std::fprintf(stderr, "pelstation: %s\n", e.what());
        return STATUS_USAGE;
    }
}
