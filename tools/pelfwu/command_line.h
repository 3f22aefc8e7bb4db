// pelfwu's command line: the usage text, the exit statuses, the messages that
// end a run, and the parsing each command shares (options anywhere up to
// "--", value options checked before CLI11 takes them).
#pragma once

#include <string>
#include <vector>

#include <CLI/CLI.hpp>

#include "value_options.h"

// Exit statuses.
constexpr int OK = 0;
constexpr int REJECTED = 1;  // a file the updater would not accept
constexpr int FAILURE = 2;   // bad usage, or a file that cannot be read or written

// What parsing returns when the command goes on.
constexpr int PARSED = -1;

extern const char USAGE[];

// printf into a std::string (up to 511 characters).
std::string format(const char* pattern, ...);

// "pelfwu: MESSAGE" on stderr; FAILURE.
int fail(const std::string& message);
// The same, followed by the usage text.
int usage_error(const std::string& message);

// A command's options, read by CLI11. Options go first or anywhere, up to
// "--"; what follows "--" is a name or a version whatever it looks like. No
// option begins with a digit, so "-1.0" is an argument: a (bad) version or a
// file name.
struct Command {
    CLI::App app;
    std::vector<std::string> value_options;  // those that take a value, each name
    std::vector<std::string> positional;
    Command(const std::string& name, const std::string& about);
    // One that takes a file name; given twice, the last counts.
    CLI::Option* value(const std::string& names, std::string& into, const std::string& what,
                       const std::string& kind);
    // One that may be given again and again, each time with one file name.
    CLI::Option* values(const std::string& names, std::vector<std::string>& into,
                        const std::string& what, const std::string& kind);
    // Whether `arg` (or its part before '=') names an option of the command.
    bool known(const std::string& arg) const;
};

// Parses a command's arguments (args[0] is its name). Returns PARSED, or the
// status to end with: help shown, or a usage error. With `dash_names`, an
// argument beginning with "-" that is no option of the command is a name
// (check's one file).
int parse_command(Command& c, const std::vector<std::string>& args, bool dash_names = false);

// The file names keygen, sign, verify and info take: each command offers
// only the options it uses.
struct SigningArgs {
    std::vector<std::string> positional;
    std::string key, output, sig;
    bool force = false;
};

enum SigningOption { KEY = 1, OUTPUT = 2, SIG = 4, FORCE = 8 };

// PARSED, or the status to end with.
int parse_signing_args(const std::vector<std::string>& args, SigningArgs& parsed, int options,
                       const std::string& about);
