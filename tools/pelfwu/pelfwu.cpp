// pelfwu: makes, inspects and checks update files for pelupdate, with the
// updater's own layout and CRC code, so it judges a file exactly as the
// updater will.
#include <cstdarg>
#include <cstdint>
#include <algorithm>
#include <cstdio>
#include <exception>
#include <string>
#include <vector>

#include <CLI/CLI.hpp>

#include "ed25519_sign.h"
#include "file_access.h"
#include "image/ed25519.h"
#include "image/file_layout.h"
#include "image/image_signature.h"
#include "image/maker_key_fingerprint.h"
#include "image/maker_keys.h"
#include "maker_key.h"

namespace {

constexpr const char* DEFAULT_OUTPUT = "PelBoot_VQ.fwu";
constexpr uint32_t MAX_PAYLOAD = IMAGE_CAPACITY - IMAGE_TRAILER;
constexpr uint32_t BLOCK_SIZE = 512;
constexpr uint32_t BYTES_PER_BLOCK_ON_WIRE = 1026;  // block, echo, result, reply
constexpr double BAUD = 115200.0;
constexpr double BITS_PER_BYTE = 10.0;               // 8N1
constexpr size_t READ_CHUNK = 1 << 16;
constexpr size_t KEY_FILE_LIMIT = 1 << 16;  // a PEM key is a few hundred bytes

// Exit statuses.
constexpr int OK = 0;
constexpr int REJECTED = 1;  // a file the updater would not accept
constexpr int FAILURE = 2;   // bad usage, or a file that cannot be read or written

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

std::string is_a(EntryKind kind) { return std::string("is ") + kind_name(kind); }

// "65" or "more than 64" for what a bounded read of limit + 1 bytes got.
std::string more_than(size_t got, size_t limit) {
    return got > limit ? "more than " + std::to_string(limit) : std::to_string(got);
}

// Reads up to `limit` bytes into `content`; `more` tells whether anything
// follows them. Never reads more than one byte past the limit, whatever the
// input (a device that never ends, say).
bool read_bounded(Input& input, const std::string& path, std::vector<uint8_t>& content,
                  size_t limit, bool& more, std::string& error) {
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

// 0..255 in plain decimal digits.
bool parse_byte(const std::string& text, uint8_t& value) {
    if (text.empty() || text.size() > 3) return false;
    unsigned v = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return false;
        v = v * 10 + static_cast<unsigned>(c - '0');
    }
    if (v > 255) return false;
    value = static_cast<uint8_t>(v);
    return true;
}

bool parse_version(const std::string& text, uint8_t& major, uint8_t& minor) {
    const size_t dot = text.find('.');
    if (dot == std::string::npos) return false;
    return parse_byte(text.substr(0, dot), major) && parse_byte(text.substr(dot + 1), minor);
}

// A command's options, read by CLI11. Options go first or anywhere, up to
// "--"; what follows "--" is a name or a version whatever it looks like. No
// option begins with a digit, so "-1.0" is an argument: a (bad) version or a
// file name.
struct Command {
    CLI::App app;
    std::vector<std::string> value_options;  // those that take a value, each name
    std::vector<std::string> positional;
    explicit Command(const std::string& name, const std::string& about)
        : app(about, "pelfwu " + name) {
        app.allow_extras();
    }
    CLI::Option* value(const std::string& names, std::string& into, const std::string& what,
                       const std::string& kind) {
        for (const std::string& n : CLI::detail::split(names, ',')) value_options.push_back(n);
        // Given twice, the last counts, as it always has.
        return app.add_option(names, into, what)
            ->type_name(kind)
            ->multi_option_policy(CLI::MultiOptionPolicy::TakeLast);
    }
    // One that may be given again and again, each time with one value.
    CLI::Option* values(const std::string& names, std::vector<std::string>& into,
                        const std::string& what, const std::string& kind) {
        for (const std::string& n : CLI::detail::split(names, ',')) value_options.push_back(n);
        return app.add_option(names, into, what)
            ->type_name(kind)
            ->expected(1)
            ->allow_extra_args(false)
            ->multi_option_policy(CLI::MultiOptionPolicy::TakeAll);
    }
    bool known(const std::string& arg) const {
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
};

bool is_option(const std::string& arg) {
    return arg.size() > 1 && arg[0] == '-' && !(arg[1] >= '0' && arg[1] <= '9');
}

// Parses a command's arguments (args[0] is its name). Returns -1 to go on,
// or the status to end with: help shown, or a usage error. A value option
// given last, or followed by another option of the command ("-o --force":
// the name forgotten), is refused rather than taken as the name; a value
// that merely begins with "-" is taken, and one that is an option's name can
// be given as --output=--force. With `dash_names`, an argument beginning
// with "-" that is no option of the command is a name (check's one file).
int parse_command(Command& c, const std::vector<std::string>& args, bool dash_names = false) {
    std::vector<std::string> before, after;
    bool ended = false;
    for (size_t i = 1; i < args.size(); ++i) {
        if (!ended && args[i] == "--") {
            ended = true;
        } else {
            (ended ? after : before).push_back(args[i]);
        }
    }
    for (size_t i = 0; i < before.size(); ++i) {
        for (const std::string& v : c.value_options) {
            if (before[i] != v) continue;
            if (i + 1 == before.size() || (i + 1 < before.size() && before[i + 1].empty() &&
                                           v != "-o" && v != "--output")) {
                return usage_error(v + " needs a file name");
            }
            if (c.known(before[i + 1])) {
                return usage_error(v + " needs a file name, not the option " + before[i + 1] +
                                   " (for a file of that name write " +
                                   (v == "-o" ? std::string("--output") : v) + "=" +
                                   before[i + 1] + ")");
            }
            ++i;
            break;
        }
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
    return -1;
}

// Replaces only what the user can have meant to replace: a regular file, and
// that only with --force. Every message names the target as given.
int write_output(const std::string& target, const std::vector<uint8_t>& content, bool force) {
    Entry old;
    std::string reason;
    if (!inspect_entry(target, old, reason)) return fail(target + ": cannot be written: " + reason);
    if (old.kind != EntryKind::Missing && old.kind != EntryKind::Regular) {
        return fail(target + ": " + is_a(old.kind) + "; pelfwu replaces only a regular file");
    }
    if (old.kind == EntryKind::Regular && !force) {
        return fail(target + ": exists (use --force to replace it)");
    }
    bool exists = false;
    if (!put_file(target, old, content.data(), content.size(), exists, reason)) {
        if (exists) return fail(target + ": appeared while it was written; left as it is");
        return fail(target + ": cannot be written: " + reason);
    }
    return OK;
}

int pack(const std::vector<std::string>& args) {
    Command c("pack", "pelfwu pack PAYLOAD MAJOR.MINOR [-o FILE] [--force] [--erase-only]\n\n"
                      "Writes an update file for pelupdate: the payload, the version bytes and "
                      "the CRC-16.");
    std::string output = DEFAULT_OUTPUT;
    bool force = false, erase_only = false;
    c.value("-o,--output", output, "the update file to write (default PelBoot_VQ.fwu)", "FILE");
    c.app.add_flag("--force", force,
                   "replace an existing regular file, and remove the signature beside it "
                   "(FILE.sig), which signs the old content");
    c.app.add_flag("--erase-only", erase_only,
                   "make a file with an empty payload (it only erases the main firmware)");
    c.app.footer("\"--\" ends the options: the arguments after it are names or versions.\n");
    if (const int status = parse_command(c, args); status >= 0) return status;
    if (output.empty()) return usage_error("-o was given an empty file name");
    const std::vector<std::string>& positional = c.positional;
    if (positional.size() != 2) return usage_error("pack takes a payload and a version");
    const std::string& path = positional[0];
    if (path.empty()) return usage_error("the payload's file name is empty");
    uint8_t major = 0, minor = 0;
    if (!parse_version(positional[1], major, minor)) {
        return usage_error("version '" + positional[1] +
                           "' is not MAJOR.MINOR with each part from 0 to 255");
    }

    // Anything readable may carry the payload (a pipe, a device), but never
    // more than one byte of it past what fits is read.
    Input input;
    std::string reason;
    if (!open_input(path, input, reason)) return fail(path + ": cannot be read: " + reason);
    if (input.kind == EntryKind::Folder || input.kind == EntryKind::Socket) {
        close_input(input);
        return fail(path + ": " + is_a(input.kind));
    }
    std::vector<uint8_t> file;
    bool more = false;
    const bool read = read_bounded(input, path, file, MAX_PAYLOAD, more, reason);
    const Input opened = input;
    close_input(input);
    if (!read) return fail(reason);
    if (more) {
        const std::string size =
            opened.kind == EntryKind::Regular && opened.size > MAX_PAYLOAD
                ? std::to_string(opened.size) + " bytes"
                : "more than " + std::to_string(MAX_PAYLOAD) + " bytes";
        return fail(path + ": " + size + "; the largest payload pelupdate takes is " +
                    std::to_string(MAX_PAYLOAD) + " bytes");
    }
    if (file.empty() && !erase_only) {
        return fail(path + ": the payload is empty: pelupdate would erase the main firmware and "
                           "write nothing (use --erase-only to make such a file)");
    }
    if (!file.empty() && erase_only) {
        return fail(path + ": --erase-only is for an empty payload; this one has " +
                    std::to_string(file.size()) + " bytes");
    }
    const uint32_t payload = static_cast<uint32_t>(file.size());
    file.resize(payload + IMAGE_TRAILER);
    file_seal(file.data(), payload, major, minor);

    // A signature beside the output signs what was there before: left
    // beside the new file, it would be packaged and sent with it, and every
    // program built with the maker's keys would refuse the pair. It goes
    // with --force, as the old file does, and never stays silently.
    // (An output that is no file, or cannot be looked at, is write_output's
    // to report.)
    const std::string sig_path = output + SIGNATURE_SUFFIX;
    Entry old, sig;
    if (inspect_entry(output, old, reason) &&
        (old.kind == EntryKind::Missing || old.kind == EntryKind::Regular) &&
        !inspect_entry(sig_path, sig, reason)) {
        return fail(sig_path + ": cannot be looked at: " + reason);
    }
    if (sig.kind != EntryKind::Missing) {
        if (sig.kind != EntryKind::Regular && sig.kind != EntryKind::Link) {
            return fail(sig_path + ": " + is_a(sig.kind) +
                        " where the signature of the old file would be; remove it first");
        }
        if (!force && old.kind == EntryKind::Missing) {
            return fail(sig_path + ": the signature of an earlier " + output +
                        " lies there (use --force to write the new file and remove it)");
        }
    }
    const int status = write_output(output, file, force);
    if (status != OK || sig.kind == EntryKind::Missing) return status;
    if (!remove_entry(sig_path, reason)) {
        return fail(sig_path + ": cannot be removed: " + reason + "; it does not sign the new " +
                    output);
    }
    write_text(stderr, "pelfwu: removed " + sig_path + ": it signed what " + output +
                           " held before, not the new file\n");
    return OK;
}

// Reads what the updater would: the first IMAGE_CAPACITY bytes of a regular
// file. Anything else the updater refuses to read, and so does this.
bool load(const std::string& path, std::vector<uint8_t>& file, Input& opened, bool& more,
          std::string& error) {
    if (path.empty()) {
        error = "the file name is empty";
        return false;
    }
    Input input;
    std::string reason;
    if (!open_input(path, input, reason)) {
        error = path + ": cannot be read: " + reason;
        return false;
    }
    opened = input;
    if (input.kind != EntryKind::Regular) {
        close_input(input);
        error = path + ": " + is_a(input.kind) + "; pelupdate reads only a regular file";
        return false;
    }
    const bool read = read_bounded(input, path, file, IMAGE_CAPACITY, more, error);
    close_input(input);
    return read;
}

// A key file, public or private. With `exposed`, also whether others than
// its owner may read it, and how (empty when they may not).
bool load_key(const std::string& path, MakerKey& key, std::string& error,
              std::string* exposed = nullptr) {
    if (path.empty()) {
        error = "the key's file name is empty";
        return false;
    }
    Input input;
    std::string reason;
    if (!open_input(path, input, reason)) {
        error = path + ": cannot be read: " + reason;
        return false;
    }
    std::vector<uint8_t> content;
    bool more = false;
    const bool read = read_bounded(input, path, content, KEY_FILE_LIMIT, more, error);
    if (exposed != nullptr && !readable_by_others(input, *exposed)) exposed->clear();
    close_input(input);
    if (!read) return false;
    if (!maker_key_from_pem(std::string(content.begin(), content.end()), key, reason)) {
        error = path + ": " + reason;
        return false;
    }
    return true;
}

// The signature file as the programs read it: up to one byte more than a
// signature, so that a longer one shows. `present` is false when there is none.
bool load_signature(const std::string& path, std::vector<uint8_t>& signature, bool& present,
                    std::string& error) {
    Entry entry;
    std::string reason;
    present = false;
    if (!inspect_entry(path, entry, reason)) {
        error = path + ": cannot be read: " + reason;
        return false;
    }
    if (entry.kind == EntryKind::Missing) return true;
    Input input;
    if (!open_input(path, input, reason)) {
        error = path + ": cannot be read: " + reason;
        return false;
    }
    if (input.kind != EntryKind::Regular) {
        close_input(input);
        error = path + ": " + is_a(input.kind) + "; the programs read only a regular file";
        return false;
    }
    bool more = false;
    const bool read =
        read_bounded(input, path, signature, ED25519_SIGNATURE_LENGTH + 1, more, error);
    close_input(input);
    present = read;
    return read;
}

bool signature_holds(const std::vector<uint8_t>& file, const std::vector<uint8_t>& signature,
                     const MakerKey& key) {
    return signature.size() == ED25519_SIGNATURE_LENGTH &&
           pel_ed25519_verify(key.public_key, file.data(), file.size(), signature.data()) == 1;
}

// The maker's keys this pelfwu was built with, which pelupdate and
// pelstation of the same build hold: one fingerprint a line.
std::string built_in_keys() {
    if (MAKER_KEY_COUNT == 0) {
        return "none: like pelupdate built without keys, it asks for no signature\n";
    }
    std::string text = std::to_string(MAKER_KEY_COUNT) + (MAKER_KEY_COUNT == 1 ? " key" : " keys") +
                       " (SHA-256 of each public key's DER form):\n";
    for (uint32_t k = 0; k < MAKER_KEY_COUNT; ++k) {
        text += "  " + key_fingerprint(MAKER_KEYS[k]) + "\n";
    }
    return text;
}

// Which built-in key `signature` of `file` holds under, checked as pelupdate
// checks it; -1 for none.
int built_in_signer(const std::vector<uint8_t>& file, const std::vector<uint8_t>& signature) {
    if (signature_verify(file.data(), static_cast<uint32_t>(file.size()), signature.data(),
                         static_cast<uint32_t>(signature.size())) != SignatureCheck::Good) {
        return -1;
    }
    for (uint32_t k = 0; k < MAKER_KEY_COUNT; ++k) {
        if (pel_ed25519_verify(MAKER_KEYS[k], file.data(), file.size(), signature.data()) == 1) {
            return static_cast<int>(k);
        }
    }
    return -1;
}

int info(const std::string& path, const std::string& key_path) {
    std::vector<uint8_t> file;
    Input opened;
    bool more = false;
    std::string error;
    MakerKey key;
    if (!key_path.empty() && !load_key(key_path, key, error)) return fail(error);
    if (!load(path, file, opened, more, error)) return fail(error);
    const uint32_t length = static_cast<uint32_t>(file.size());
    const FileCheck check = file_check(file.data(), length);
    std::string out = "file:       " + path + ", " +
                      std::to_string(opened.size > length ? opened.size : length) + " bytes\n";
    if (more) {
        out += format("note:       more follows: pelupdate reads only the first %u bytes\n",
                      IMAGE_CAPACITY);
    }
    if (check == FileCheck::TooShort) {
        out += format("accepted:   no, shorter than the %u-byte trailer\n", IMAGE_TRAILER);
        write_text(stdout, out);
        return REJECTED;
    }

    // The signature beside it: pelupdate built with the maker's keys asks for
    // one that holds under one of them; --key asks whether it holds under
    // that key too.
    const bool keyed = signature_required();
    const std::string sig_path = path + SIGNATURE_SUFFIX;
    std::vector<uint8_t> signature;
    bool present = false;
    // Without a signature of 64 bytes, whatever asks for one refuses the file.
    bool built_in_holds = !keyed, given_holds = key_path.empty();
    std::string signature_lines;
    const std::string refused =
        keyed ? ": pelupdate built with this pelfwu's keys refuses the file" : "";
    if (!load_signature(sig_path, signature, present, error)) {
        signature_lines = "signature:  " + error + refused + "\n";
    } else if (!present) {
        signature_lines = "signature:  none beside the file (" + sig_path + ")" + refused + "\n";
    } else if (signature.size() != ED25519_SIGNATURE_LENGTH) {
        signature_lines = format("signature:  %s, %s bytes: not a signature (64 bytes)%s\n",
                                 sig_path.c_str(),
                                 more_than(signature.size(), ED25519_SIGNATURE_LENGTH).c_str(),
                                 refused.c_str());
    } else {
        const std::string over = " over these " + std::to_string(file.size()) + " bytes\n";
        if (keyed) {
            const int signer = built_in_signer(file, signature);
            built_in_holds = signer >= 0;
            signature_lines += "signature:  " + sig_path + ", " +
                               (built_in_holds ? "good: signed by the built-in key " +
                                                     key_fingerprint(MAKER_KEYS[signer])
                                               : "BAD: signed by none of the " +
                                                     std::to_string(MAKER_KEY_COUNT) +
                                                     " keys built into this pelfwu") +
                               over;
        }
        if (!key_path.empty()) {
            given_holds = signature_holds(file, signature, key);
            signature_lines +=
                "signature:  " + sig_path + ", " +
                (given_holds ? "good: signed by the key " : "BAD: not signed by the key ") +
                key_fingerprint(key.public_key) + over;
        }
        if (!keyed && key_path.empty()) {
            signature_lines = "signature:  " + sig_path +
                              " (64 bytes; no maker's keys built into this pelfwu: give --key to "
                              "check it)\n";
        }
    }
    if (more && !key_path.empty()) given_holds = false;

    const uint8_t* f = file.data();
    const uint32_t payload = length - IMAGE_TRAILER;
    const uint32_t blocks = (payload + BLOCK_SIZE - 1) / BLOCK_SIZE;
    const double seconds = blocks * BYTES_PER_BLOCK_ON_WIRE * BITS_PER_BYTE / BAUD;
    const uint16_t stored = file_stored_crc(f, length);
    const uint16_t computed = file_computed_crc(f, length);
    out += format("version:    %u.%u\n", f[length - 4], f[length - 3]);
    out += format("payload:    %u bytes\n", payload);
    out += format("crc:        stored 0x%04X, computed 0x%04X, %s\n", stored, computed,
                  stored == computed ? "match" : "MISMATCH");
    out += format("blocks:     %u of %u bytes\n", blocks, BLOCK_SIZE);
    out += format("wire time:  %.2f s at 115,200 baud (%u bytes a block)\n", seconds,
                  BYTES_PER_BLOCK_ON_WIRE);
    if (check != FileCheck::Valid) {
        out += "accepted:   no, CRC mismatch\n";
    } else if (!built_in_holds) {
        out += "accepted:   no, not signed by a key built into this pelfwu (see signature)\n";
    } else {
        out += "accepted:   yes\n";
    }
    if (check == FileCheck::Valid && payload == 0) {
        out += "warning:    no payload: pelupdate would erase the main firmware and write "
               "nothing, leaving the device without one\n";
    }
    out += signature_lines;
    write_text(stdout, out);
    return check == FileCheck::Valid && built_in_holds && given_holds ? OK : REJECTED;
}

// A file the updater would take, whole: the only kind worth signing.
int load_acceptable(const std::string& path, std::vector<uint8_t>& file) {
    Input opened;
    bool more = false;
    std::string error;
    if (!load(path, file, opened, more, error)) return fail(error);
    if (more) {
        write_text(stderr, "pelfwu: " + path + ": larger than the " +
                               std::to_string(IMAGE_CAPACITY) + " bytes pelupdate reads\n");
        return REJECTED;
    }
    if (file_check(file.data(), static_cast<uint32_t>(file.size())) != FileCheck::Valid) {
        write_text(stderr, "pelfwu: " + path + ": pelupdate would not accept it (pelfwu info " +
                               "tells why)\n");
        return REJECTED;
    }
    return OK;
}

// The file names keygen, sign, verify and info take: each command offers
// only the options it uses.
struct SigningArgs {
    std::vector<std::string> positional;
    std::string key, output, sig;
    bool force = false;
};

enum SigningOption { KEY = 1, OUTPUT = 2, SIG = 4, FORCE = 8 };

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
    return -1;
}

// What sign and verify both take: one file and --key. Loads the key (a
// private one for signing), then the file, if pelupdate would accept it.
int load_key_and_file(const SigningArgs& a, const std::string& command, bool need_private,
                      MakerKey& key, std::vector<uint8_t>& file, std::string* exposed = nullptr) {
    if (a.positional.size() != 1 || a.key.empty()) {
        return usage_error(command + " takes one file and --key " +
                           (need_private ? "PRIVATE.pem" : "KEY.pem"));
    }
    std::string error;
    if (!load_key(a.key, key, error, exposed)) return fail(error);
    if (need_private && !key.is_private) {
        return fail(a.key + ": a public key cannot sign; give the private key");
    }
    return load_acceptable(a.positional[0], file);
}

int keygen(const std::vector<std::string>& args) {
    SigningArgs a;
    if (const int status = parse_signing_args(
            args, a, 0, "pelfwu keygen PRIVATE.pem PUBLIC.pem\n\nMakes the maker's Ed25519 key "
                        "pair as OpenSSL does (PEM), the private key readable by its owner "
                        "alone; never replaces a file.");
        status >= 0) {
        return status;
    }
    if (a.positional.size() != 2) {
        return usage_error("keygen takes the private and the public key's file names");
    }
    // A key is never replaced: a lost private key cannot be made again.
    for (const std::string& target : a.positional) {
        Entry old;
        std::string reason;
        if (target.empty()) return usage_error("a key's file name is empty");
        if (!inspect_entry(target, old, reason)) return fail(target + ": " + reason);
        if (old.kind != EntryKind::Missing) return fail(target + ": exists; keygen never replaces a key");
    }
    uint8_t seed[32];
    uint8_t public_key[32];
    if (!pel_ed25519_new_seed(seed) || !pel_ed25519_public_key(seed, public_key)) {
        return fail("the system gave no random bytes for a key");
    }
    const std::string private_text = private_key_pem(seed);
    const std::string public_text = public_key_pem(public_key);
    Entry missing;
    bool exists = false;
    std::string reason;
    if (!put_file(a.positional[0], missing, reinterpret_cast<const uint8_t*>(private_text.data()),
                  private_text.size(), exists, reason, FileAccess::OwnerOnly)) {
        if (exists) {
            return fail(a.positional[0] + ": appeared while the key was written; left as it is");
        }
        return fail(a.positional[0] + ": cannot be written: " + reason);
    }
    if (!put_file(a.positional[1], missing, reinterpret_cast<const uint8_t*>(public_text.data()),
                  public_text.size(), exists, reason)) {
        if (exists) {
            return fail(a.positional[1] + ": appeared while the key was written; left as it is");
        }
        return fail(a.positional[1] + ": cannot be written: " + reason);
    }
    write_text(stdout, "key " + key_fingerprint(public_key) + "\n");
    return OK;
}

int sign(const std::vector<std::string>& args) {
    SigningArgs a;
    if (const int status = parse_signing_args(
            args, a, KEY | OUTPUT | FORCE,
            "pelfwu sign FILE --key PRIVATE.pem [-o FILE.sig] [--force]\n\nWrites FILE.sig, "
            "the Ed25519 signature of the whole file; only for a file pelupdate accepts. "
            "Warns when others than its owner may read the private key.");
        status >= 0) {
        return status;
    }
    MakerKey key;
    std::vector<uint8_t> file;
    std::string exposed;
    if (const int status = load_key_and_file(a, "sign", true, key, file, &exposed); status != OK) {
        return status;
    }
    // Whoever can read the private key can sign what every program built
    // with its public half accepts. Signing goes on: the key is already out.
    if (!exposed.empty()) {
        write_text(stderr, "pelfwu: warning: " + a.key + ": " + exposed +
                               "; anyone who can read a private key can sign update files in its "
                               "name: make it readable by its owner alone\n");
    }
    const std::string& path = a.positional[0];
    std::vector<uint8_t> signature(ED25519_SIGNATURE_LENGTH);
    if (!pel_ed25519_sign(key.seed, file.data(), file.size(), signature.data())) {
        return fail(a.key + ": the key cannot sign");
    }
    return write_output(a.output.empty() ? path + SIGNATURE_SUFFIX : a.output, signature, a.force);
}

int verify(const std::vector<std::string>& args) {
    SigningArgs a;
    if (const int status = parse_signing_args(
            args, a, KEY | SIG,
            "pelfwu verify FILE --key KEY.pem [--sig FILE.sig]\n\nExits 0 if FILE.sig is KEY's "
            "signature of FILE (KEY public or private).");
        status >= 0) {
        return status;
    }
    MakerKey key;
    std::vector<uint8_t> file;
    if (const int status = load_key_and_file(a, "verify", false, key, file); status != OK) {
        return status;
    }
    const std::string& path = a.positional[0];
    const std::string sig_path = a.sig.empty() ? path + SIGNATURE_SUFFIX : a.sig;
    std::vector<uint8_t> signature;
    bool present = false;
    std::string error;
    if (!load_signature(sig_path, signature, present, error)) return fail(error);
    if (!present) {
        write_text(stderr, "pelfwu: " + sig_path + ": no signature there\n");
        return REJECTED;
    }
    if (signature.size() != ED25519_SIGNATURE_LENGTH) {
        write_text(stderr, "pelfwu: " + sig_path + ": " +
                               more_than(signature.size(), ED25519_SIGNATURE_LENGTH) +
                               " bytes, not a signature (64 bytes)\n");
        return REJECTED;
    }
    if (!signature_holds(file, signature, key)) {
        write_text(stderr, "pelfwu: " + sig_path + ": not the signature of " + path +
                               " by the key " + key_fingerprint(key.public_key) + "\n");
        return REJECTED;
    }
    write_text(stdout, "good: " + path + " signed by the key " + key_fingerprint(key.public_key) +
                           "\n");
    return OK;
}

// The keys the programs of this build check update files against, as
// --version shows them.
std::string maker_keys_text() {
    const uint32_t count = maker_key_count();
    if (count == 0) return "maker's keys: none; unsigned update files are accepted\n";
    std::string text = format("maker's keys: %u; update files must be signed by one of them "
                              "(SHA-256 of each key's DER form):\n", static_cast<unsigned>(count));
    for (uint32_t k = 0; k < count; ++k) {
        char fingerprint[FINGERPRINT_TEXT_LENGTH + 1];
        maker_key_fingerprint(k, fingerprint);
        text += std::string("  ") + fingerprint + "\n";
    }
    return text;
}

// pelupdate's verdict on the file: its layout and CRC and, built with the
// maker's keys, the signature beside it, checked by the updater's own code.
// Each key given asks in addition that the signature holds under one of them.
int check(const std::string& path, const std::vector<std::string>& key_paths) {
    std::vector<MakerKey> keys(key_paths.size());
    std::string error;
    for (size_t i = 0; i < key_paths.size(); ++i) {
        if (!load_key(key_paths[i], keys[i], error)) return fail(error);
    }
    std::vector<uint8_t> file;
    Input opened;
    bool more = false;
    if (!load(path, file, opened, more, error)) return fail(error);
    const uint32_t length = static_cast<uint32_t>(file.size());
    if (file_check(file.data(), length) != FileCheck::Valid) return REJECTED;
    if (!signature_required() && keys.empty()) return OK;
    std::vector<uint8_t> signature;
    bool present = false;
    if (!load_signature(path + SIGNATURE_SUFFIX, signature, present, error)) return fail(error);
    if (!present) return REJECTED;
    if (signature_required() &&
        signature_verify(file.data(), length, signature.data(),
                         static_cast<uint32_t>(signature.size())) != SignatureCheck::Good) {
        return REJECTED;
    }
    if (keys.empty()) return OK;
    for (const MakerKey& key : keys) {
        if (signature_holds(file, signature, key)) return OK;
    }
    return REJECTED;
}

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
    if (command == "pack") return pack(args);
    if (command == "keygen") return keygen(args);
    if (command == "sign") return sign(args);
    if (command == "verify") return verify(args);
    if (command == "info" || command == "inspect") {
        SigningArgs a;
        if (const int status = parse_signing_args(
                args, a, KEY,
                "pelfwu " + command + " FILE [--key KEY.pem]\n\nShows a file's version, payload, "
                "CRC, blocks and programming time; also whether a signature lies beside it and "
                "whether it holds under the maker's keys this pelfwu was built with and, given "
                "--key, under that key.\n\nThe maker's keys this pelfwu was built with: " +
                    built_in_keys());
            status >= 0) {
            return status;
        }
        if (a.positional.size() != 1) {
            return usage_error(command + " takes one file and, if wished, --key KEY.pem");
        }
        return info(a.positional[0], a.key);
    }
    if (command == "check") {
        // One file, which may follow "--" (and may begin with "-" anyway).
        Command c("check",
                  "pelfwu check FILE [--key KEY.pem]...\n\nPrints nothing; exits 0 if pelupdate "
                  "would accept the file, 1 if not, 2 if it cannot be read. Built with the "
                  "maker's keys, pelfwu, like pelupdate, asks for FILE.sig signed by one of "
                  "them; each --key asks in addition that FILE.sig holds under one of the keys "
                  "given.\n\nThe maker's keys this pelfwu was built with: " +
                      built_in_keys());
        std::vector<std::string> keys;
        c.values("--key", keys, "a maker's key (PEM, public or private); may be given again",
                 "KEY.pem");
        if (const int status = parse_command(c, args, true); status >= 0) return status;
        if (c.positional.size() != 1) return usage_error(command + " takes one file");
        for (const std::string& key : keys) {
            if (key.empty()) return usage_error("--key was given an empty file name");
        }
        return check(c.positional[0], keys);
    }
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
