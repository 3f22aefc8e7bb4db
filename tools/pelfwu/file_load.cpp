// The one loader of pelfwu's files, and the rules each kind of file is read
// by: the update file, a key, a signature. A payload is read with a rule of
// pack's own.
#include "file_load.h"

#include "image/ed25519.h"
#include "image/file_layout.h"

namespace {

// Each read asks for at most 64 KiB, so a large limit is still read in pieces.
constexpr size_t READ_CHUNK = 1 << 16;
constexpr size_t KEY_FILE_LIMIT = 1 << 16;  // a PEM key is a few hundred bytes

// Only refused kinds are named. Any other kind, Other among them, reads as "not a regular file".
const char* kind_name(EntryKind kind) {
    switch (kind) {
        case EntryKind::Folder: return "a folder";
        case EntryKind::Link: return "a symbolic link";
        case EntryKind::Fifo: return "a FIFO or pipe";
        case EntryKind::Device: return "a device";
        case EntryKind::Socket: return "a socket";
        default: return "not a regular file";
    }
}

// Reads up to `limit` bytes into `content`; `more` tells whether anything
// follows them. Never reads more than one byte past the limit, whatever the
// input (a device that never ends, say).
bool read_bounded(Input& input, const std::string& path, std::vector<uint8_t>& content,
                  size_t limit, bool& more, std::string& error) {
    // The buffer is sized to the limit at first and cut down to what arrived; a read of 0 ends the
    // input early. With a limit of 65, a 64-byte file gives 64 bytes and `more` false. A 100-byte
    // file fills all 65 bytes, and the extra one-byte read finds more, so `more` is true.
    content.assign(limit, 0);
    size_t got = 0;
    std::string reason;
    while (got < limit) {
        const size_t want = limit - got < READ_CHUNK ? limit - got : READ_CHUNK;
        const long n = read_input(input, content.data() + got, want, reason);
        if (n < 0) {
            error = path + ": cannot be read: " + reason;
            return false;
        }
        if (n == 0) break;
        got += static_cast<size_t>(n);
    }
    content.resize(got);
    more = false;
    // The extra byte is read only when the buffer is full, and it is not kept.
    if (got == limit) {
        uint8_t extra = 0;
        const long n = read_input(input, &extra, 1, reason);
        if (n < 0) {
            error = path + ": cannot be read: " + reason;
            return false;
        }
        more = n > 0;
    }
    return true;
}

// ReadFrom::Anything, like any other value not listed, refuses no kind.
bool refused_kind(const LoadRule& rule, EntryKind kind) {
    switch (rule.from) {
        case ReadFrom::RegularOnly: return kind != EntryKind::Regular;
        case ReadFrom::AnyStream: return kind == EntryKind::Folder || kind == EntryKind::Socket;
        default: return false;
    }
}

}  // namespace

std::string is_a(EntryKind kind) { return std::string("is ") + kind_name(kind); }

// A bounded read gets at most limit + 1 bytes: 65 with a limit of 64 gives "more than 64", and 64
// gives "64".
std::string more_than(size_t got, size_t limit) {
    return got > limit ? "more than " + std::to_string(limit) : std::to_string(got);
}

bool load_file(const std::string& path, const LoadRule& rule, Loaded& loaded, std::string& error) {
    loaded = Loaded();
    if (rule.empty_name != nullptr && path.empty()) {
        error = rule.empty_name;
        return false;
    }
    std::string reason;
    // Looked at without following a link, so that a missing name is told apart from one that
    // cannot be opened before open_input is tried.
    if (rule.missing_is_none) {
        Entry entry;
        if (!inspect_entry(path, entry, reason)) {
            error = path + ": cannot be read: " + reason;
            return false;
        }
        if (entry.kind == EntryKind::Missing) return true;
    }
    Input input;
    if (!open_input(path, input, reason)) {
        error = path + ": cannot be read: " + reason;
        return false;
    }
    loaded.kind = input.kind;
    loaded.size = input.size;
    if (refused_kind(rule, input.kind)) {
        close_input(input);
        error = path + ": " + is_a(input.kind) +
                (rule.from == ReadFrom::RegularOnly ? rule.only_regular : "");
        return false;
    }
    const bool read = read_bounded(input, path, loaded.content, rule.limit, loaded.more, error);
    // Exposure is asked of the open handle even when the read failed; a false answer leaves
    // `exposed` empty.
    if (rule.ask_exposure && !readable_by_others(input, loaded.exposed)) loaded.exposed.clear();
    close_input(input);
    // `present` turns true only after a successful read, so a missing name under missing_is_none
    // returns true with `present` false.
    loaded.present = read;
    return read;
}

bool load_update_file(const std::string& path, Loaded& loaded, std::string& error) {
    const LoadRule rule = {IMAGE_CAPACITY, ReadFrom::RegularOnly, "the file name is empty",
                           "; pelupdate reads only a regular file", false, false};
    return load_file(path, rule, loaded, error);
}

bool load_key(const std::string& path, MakerKey& key, std::string& error, std::string* exposed) {
    const LoadRule rule = {KEY_FILE_LIMIT, ReadFrom::Anything, "the key's file name is empty",
                           nullptr, false, exposed != nullptr};
    Loaded loaded;
    const bool read = load_file(path, rule, loaded, error);
    // Copied even when loading failed, so the caller gets whatever load_file found.
    if (exposed != nullptr) *exposed = loaded.exposed;
    if (!read) return false;
    std::string reason;
    if (!maker_key_from_pem(std::string(loaded.content.begin(), loaded.content.end()), key,
                            reason)) {
        error = path + ": " + reason;
        return false;
    }
    return true;
}

bool load_signature(const std::string& path, std::vector<uint8_t>& signature, bool& present,
                    std::string& error) {
    // One byte past an Ed25519 signature's 64 bytes, so a file of 65 bytes or more reads as 65 and
    // a signature that is too long shows without being read in full.
    const LoadRule rule = {ED25519_SIGNATURE_LENGTH + 1, ReadFrom::RegularOnly, nullptr,
                           "; the programs read only a regular file", true, false};
    Loaded loaded;
    const bool read = load_file(path, rule, loaded, error);
    // Passed out even on failure; a missing file gives empty content, `present` false, and a
    // return of true.
    signature = loaded.content;
    present = loaded.present;
    return read;
}
