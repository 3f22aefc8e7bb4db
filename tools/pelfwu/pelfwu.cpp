// pelfwu: makes, inspects and checks update files for pelupdate, with the
// updater's own layout and CRC code, so it judges a file exactly as the
// updater will. This file picks the command; each has a file of its own
// (commands.h).
#include <exception>
#include <string>
#include <vector>

#include "command_line.h"
#include "commands.h"
#include "file_access.h"
#include "signatures.h"

namespace {

int run(const std::vector<std::string>& args) {
    if (args.empty()) return usage_error("no command given");
    const std::string& command = args[0];
    if (command == "--help" || command == "-h") {
        write_text(stdout, USAGE);
        return OK;
    }
    if (command == "--version") {
        write_text(stdout, std::string("pelfwu ") + PELFWU_VERSION + "\n" + maker_keys_text());
        return OK;
    }
    if (command == "pack") return pack_command(args);
    if (command == "keygen") return keygen_command(args);
    if (command == "sign") return sign_command(args);
    if (command == "verify") return verify_command(args);
    if (command == "info" || command == "inspect") return info_command(args);
    if (command == "check") return check_command(args);
    return usage_error("unknown command '" + command + "'");
}

}  // namespace

int main(int argc, char** argv) {
    try {
        return run(program_arguments(argc, argv));
    } catch (const std::exception& e) {
        // Not expected (reading is bounded), but never an abort instead of a status.
        return fail(std::string("internal error: ") + e.what());
    }
}
