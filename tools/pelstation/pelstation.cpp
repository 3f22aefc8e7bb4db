// pelstation: the device behind each chosen FTDI adapter updated side by side,
// by serial number, without prompts when asked, with a record of each device.
// The technician's pelupdate stays as it is; this is a second front end on
// the same core.
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "station_batch.h"
#include "station_device.h"
#include "platform/station_os.h"

namespace {

const char USAGE[] =
    "usage: pelstation list [--json]\n"
    "       pelstation update FILE (--adapter SERIAL... | --all) [--yes] [--skip-same]\n"
    "                  [--report PATH] [--json] [--log-dir DIR] [--dry-run]\n"
    "                  [--match TEXT]\n"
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
    "\n"
    "exit status: 0 every device completed or was skipped, 1 a device failed or\n"
    "was stopped, 2 bad usage or the file missing or damaged, 3 no adapter (or\n"
    "two with one serial number) matched a choice\n";

int usage_error(const char* message, const char* detail) {
    std::fprintf(stderr, "pelstation: %s%s\n\n%s", message, detail, USAGE);
    return STATUS_USAGE;
}

int update_command(int argc, char** argv) {
    BatchOptions options;
    for (int i = 2; i < argc; ++i) {
        const char* arg = argv[i];
        if (std::strcmp(arg, "--adapter") == 0) {
            if (i + 1 >= argc) return usage_error("--adapter needs a serial number", "");
            const char* serial = argv[++i];
            if (serial[0] == '\0' || std::strlen(serial) > 15) {
                return usage_error("not a serial number: ", serial);
            }
            bool again = false;
            for (int k = 0; k < options.serial_count; ++k) {
                again = again || std::strcmp(options.serials[k], serial) == 0;
            }
            if (again) continue;
            if (options.serial_count == MAX_DEVICES) return usage_error("too many adapters", "");
            options.serials[options.serial_count++] = serial;
        } else if (std::strcmp(arg, "--all") == 0) {
            options.all = true;
        } else if (std::strcmp(arg, "--yes") == 0) {
            options.yes = true;
        } else if (std::strcmp(arg, "--skip-same") == 0) {
            options.skip_same = true;
        } else if (std::strcmp(arg, "--json") == 0) {
            options.json = true;
        } else if (std::strcmp(arg, "--report") == 0) {
            if (i + 1 >= argc) return usage_error("--report needs a path", "");
            options.report = argv[++i];
        } else if (std::strcmp(arg, "--log-dir") == 0) {
            if (i + 1 >= argc) return usage_error("--log-dir needs a folder", "");
            options.log_dir = argv[++i];
        } else if (std::strcmp(arg, "--dry-run") == 0) {
            options.dry_run = true;
        } else if (std::strcmp(arg, "--match") == 0) {
            if (i + 1 >= argc) return usage_error("--match needs a text", "");
            options.match = argv[++i];
        } else if (arg[0] == '-' && arg[1] == '-') {
            return usage_error("unknown option ", arg);
        } else if (options.file == nullptr) {
            options.file = arg;
        } else {
            return usage_error("one update file only; also given: ", arg);
        }
    }
    if (options.file == nullptr) return usage_error("no update file given", "");
    if (options.all == (options.serial_count > 0)) {
        return usage_error("choose the adapters: --adapter SERIAL... or --all", "");
    }
    if (options.match != nullptr && !options.all) return usage_error("--match goes with --all", "");
    return batch_update(options);
}

}  // namespace

int main(int argc, char** argv) {
    // The child for one device: pelstation --device SERIAL --crc HEX FILE.
    if (argc == 6 && std::strcmp(argv[1], "--device") == 0 && std::strcmp(argv[3], "--crc") == 0) {
        char* end = nullptr;
        const unsigned long crc = std::strtoul(argv[4], &end, 16);
        if (*end != '\0' || crc > 0xFFFF) return STATUS_USAGE;
        return device_run(argv[2], argv[5], static_cast<uint16_t>(crc));
    }
    if (argc >= 2 && std::strcmp(argv[1], "list") == 0) {
        if (argc == 2) return list_adapters(false);
        if (argc == 3 && std::strcmp(argv[2], "--json") == 0) return list_adapters(true);
        return usage_error("list takes --json only", "");
    }
    if (argc >= 2 && std::strcmp(argv[1], "update") == 0) {
        os_init();
        return update_command(argc, argv);
    }
    if (argc == 2 && (std::strcmp(argv[1], "--help") == 0 || std::strcmp(argv[1], "-h") == 0)) {
        std::fputs(USAGE, stdout);
        return STATUS_DONE;
    }
    return usage_error(argc < 2 ? "no command given" : "unknown command ", argc < 2 ? "" : argv[1]);
}
