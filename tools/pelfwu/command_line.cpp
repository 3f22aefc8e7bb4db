// pelfwu's command line: the usage text, how a run ends on an error, and the
// parsing every command shares.
#include "command_line.h"

#include <algorithm>
#include <cstdarg>
#include <cstdio>

#include "file_access.h"

const char USAGE[] =
    "Usage: pelfwu pack PAYLOAD MAJOR.MINOR [-o FILE] [--force] [--erase-only]\n"
    "       pelfwu info FILE [--key KEY.pem]\n"
    "       pelfwu check FILE [--key KEY.pem]...\n"
    "       pelfwu keygen PRIVATE.pem PUBLIC.pem\n"
    "       pelfwu sign FILE --key PRIVATE.pem [-o FILE.sig] [--force]\n"
    "       pelfwu verify FILE --key KEY.pem [--sig FILE.sig]\n"
    "       pelfwu --help | --version\n"
    "\n"
    "pack   writes an update file for pelupdate: the payload, the version bytes\n"
    "       and the CRC-16 (default output \"PelBoot_VQ.fwu\"; an existing file\n"
    "       is replaced only with --force, and only if it is a regular file;\n"
    "       a signature beside it, FILE.sig, signs the old content: --force\n"
    "       removes it too, and says so). An empty payload makes a file that\n"
    "       only erases the main firmware: it is written only with --erase-only\n"
    "info   shows a file's version, payload, CRC, blocks and programming time\n"
    "       (inspect is another name for it); also whether a signature lies\n"
    "       beside the file and whether it holds under the maker's keys this\n"
    "       pelfwu was built with and, given --key, under that key\n"
    "check  prints nothing; exits 0 if pelupdate would accept the file. Built\n"
    "       with the maker's keys (pelfwu check --help lists them), pelfwu, like\n"
    "       pelupdate, asks for FILE.sig signed by one of them; each --key asks\n"
    "       in addition that FILE.sig holds under one of the keys given\n"
    "keygen makes the maker's Ed25519 key pair as OpenSSL does (PEM), the private\n"
    "       key readable by its owner alone; keep it offline, build the programs\n"
    "       with the public one\n"
    "sign   writes FILE.sig, the Ed25519 signature of the whole file, as\n"
    "       `openssl pkeyutl -sign -rawin` does; only for a file pelupdate accepts.\n"
    "       Warns when others than its owner may read the private key\n"
    "verify exits 0 if FILE.sig is KEY's signature of FILE (KEY public or private)\n"
    "\n"
    "\"--\" ends the options: the arguments after it are names or versions.\n"
    "\n"
    "Exit status: 0 success or an acceptable file, 1 a file pelupdate would\n"
    "reject or a signature that does not hold, 2 usage or I/O errors.\n";

std::string format(const char* pattern, ...) {
    char buffer[512];
    va_list args;
    va_start(args, pattern);
    std::vsnprintf(buffer, sizeof buffer, pattern, args);
    va_end(args);
    return buffer;
}

int fail(const std::string& message) {
    write_text(stderr, "pelfwu: " + message + "\n");
    return FAILURE;
}

int usage_error(const std::string& message) {
    write_text(stderr, "pelfwu: " + message + "\n" + USAGE);
    return FAILURE;
}

Command::Command(const std::string& name, const std::string& about)
    : app(about, "pelfwu " + name) {
    app.allow_extras();
}

CLI::Option* Command::value(const std::string& names, std::string& into, const std::string& what,
                            const std::string& kind) {
    for (const std::string& n : CLI::detail::split(names, ',')) value_options.push_back(n);
    // Given twice, the last counts, as it always has.
    return app.add_option(names, into, what)
        ->type_name(kind)
        ->multi_option_policy(CLI::MultiOptionPolicy::TakeLast);
}

CLI::Option* Command::values(const std::string& names, std::vector<std::string>& into,
                             const std::string& what, const std::string& kind) {
    for (const std::string& n : CLI::detail::split(names, ',')) value_options.push_back(n);
    return app.add_option(names, into, what)
        ->type_name(kind)
        ->expected(1)
        ->allow_extra_args(false)
        ->multi_option_policy(CLI::MultiOptionPolicy::TakeAll);
}

bool Command::known(const std::string& arg) const {
    const std::string name = arg.substr(0, arg.find('='));
    if (name == "-h" || name == "--help") return true;
    for (const std::string& v : value_options) {
        if (name == v) return true;
    }
    for (const CLI::Option* o : app.get_options()) {
        if (o->check_name(name)) return true;
    }
    return false;
}

namespace {

bool is_option(const std::string& arg) {
    return arg.size() > 1 && arg[0] == '-' && !(arg[1] >= '0' && arg[1] <= '9');
}

}  // namespace

// A value option given last, or followed by another option of the command
// ("-o --force": the name forgotten), is refused rather than taken as the
// name; a value that merely begins with "-" is taken, and one that is an
// option's name can be given as --output=--force. An empty name is refused
// at once, but for -o, whose empty name has a message of its own.
int parse_command(Command& c, const std::vector<std::string>& args, bool dash_names) {
    std::vector<std::string> before, after;
    bool ended = false;
    for (size_t i = 1; i < args.size(); ++i) {
        if (!ended && args[i] == "--") {
            ended = true;
        } else {
            (ended ? after : before).push_back(args[i]);
        }
    }
    std::vector<ValueOption> checks;
    for (const std::string& v : c.value_options) {
        const bool output = v == "-o" || v == "--output";
        checks.push_back({v.c_str(), "a file name", "a file", v == "-o" ? "--output" : nullptr,
                          !output});
    }
    std::string error;
    if (!values_given(before, checks, [&c](const std::string& arg) { return c.known(arg); },
                      error)) {
        return usage_error(error);
    }
    std::reverse(before.begin(), before.end());
    try {
        c.app.parse(before);
    } catch (const CLI::CallForHelp&) {
        write_text(stdout, c.app.help());
        return OK;
    } catch (const CLI::ParseError& e) {
        return usage_error(e.what());
    }
    for (const std::string& arg : c.app.remaining()) {
        if (is_option(arg) && !dash_names) return usage_error("unknown option " + arg);
        c.positional.push_back(arg);
    }
    c.positional.insert(c.positional.end(), after.begin(), after.end());
    return PARSED;
}

int parse_signing_args(const std::vector<std::string>& args, SigningArgs& parsed, int options,
                       const std::string& about) {
    Command c(args[0], about);
    if (options & KEY) c.value("--key", parsed.key, "the key's file (PEM)", "KEY.pem");
    if (options & OUTPUT) c.value("-o,--output", parsed.output, "the signature's file", "FILE.sig");
    if (options & SIG) {
        c.value("--sig", parsed.sig, "the signature's file (default FILE.sig)", "FILE.sig");
    }
    if (options & FORCE) c.app.add_flag("--force", parsed.force, "replace an existing signature");
    c.app.footer("\"--\" ends the options: the arguments after it are names.\n");
    if (const int status = parse_command(c, args); status >= 0) return status;
    parsed.positional = c.positional;
    if ((options & OUTPUT) && c.app.count("--output") != 0 && parsed.output.empty()) {
        return usage_error("-o needs a file name");
    }
    if ((options & SIG) && c.app.count("--sig") != 0 && parsed.sig.empty()) {
        return usage_error("--sig needs a file name");
    }
    return PARSED;
}
