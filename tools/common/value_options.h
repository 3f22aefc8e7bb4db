// The check pelfwu and pelstation make before their option parser sees the
// command line: an option that takes a value must be given one, and not the
// name of another option ("-o --force", "--report --json": the value
// forgotten), which a parser would take as the value without a word.
#pragma once

#include <functional>
#include <string>
#include <vector>

struct ValueOption {
    const char* name;          // as written: "-o", "--report"
    const char* value;         // what it needs: "a file name", "a path"
    const char* one_named;     // what a value of an option's name would be: "a file"
    const char* long_name;     // the spelling that takes "=VALUE"; the name itself if null
    bool empty_refused;        // an empty value counts as none
};

// Looks at `args` up to "--" (a value may itself be "--"). False, with the
// usage error in `error`, at the first value option given last, with an
// empty value it refuses, or followed by an argument that `is_option` names.
// A value that merely begins with '-' is taken as it is.
bool values_given(const std::vector<std::string>& args, const std::vector<ValueOption>& options,
                  const std::function<bool(const std::string&)>& is_option, std::string& error);
