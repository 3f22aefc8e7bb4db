// Every file pelfwu reads, read by one loader: opened, its kind checked,
// read up to a limit (and never more than one byte past it, whatever the
// input), closed; each refusal worded the one way.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "file_access.h"
#include "maker_key.h"

// "is a folder", "is a symbolic link", ...
std::string is_a(EntryKind kind);

// "65" or "more than 64" for what a bounded read of limit + 1 bytes got.
std::string more_than(size_t got, size_t limit);

// Which kinds of entry a file may be read from.
enum class ReadFrom {
    Anything,        // whatever opens (a key: a pipe may carry it)
    AnyStream,       // anything but a folder or a socket (a payload: a pipe, a device)
    RegularOnly,     // a regular file alone, as the updater reads its file
};

struct LoadRule {
    size_t limit;              // bytes read at most; one more tells whether more follows
    ReadFrom from;
    const char* empty_name;    // the error for an empty name; null: not asked here
    const char* only_regular;  // after "PATH: is a ...", for RegularOnly
    bool missing_is_none;      // a name that names nothing is no error, just absent
    bool ask_exposure;         // tell whether others than the owner may read it
};

struct Loaded {
    std::vector<uint8_t> content;
    bool present = false;  // false only for a missing name, with missing_is_none
    bool more = false;     // bytes follow the limit
    EntryKind kind = EntryKind::Other;
    uint64_t size = 0;     // of a regular file
    std::string exposed;   // with ask_exposure: who else may read it and how; empty if none
};

// False with the whole message ("PATH: cannot be read: REASON", ...) in `error`.
bool load_file(const std::string& path, const LoadRule& rule, Loaded& loaded, std::string& error);

// What the updater would read: the first IMAGE_CAPACITY bytes of a regular
// file. Anything else the updater refuses to read, and so does this.
bool load_update_file(const std::string& path, Loaded& loaded, std::string& error);

// A key file, public or private. With `exposed`, also whether others than
// its owner may read it, and how (empty when they may not).
bool load_key(const std::string& path, MakerKey& key, std::string& error,
              std::string* exposed = nullptr);

// The signature file as the programs read it: up to one byte more than a
// signature, so that a longer one shows. `present` is false when there is none.
bool load_signature(const std::string& path, std::vector<uint8_t>& signature, bool& present,
                    std::string& error);
