// pelfwu pack: an update file made from a payload and a version, sealed with
// the updater's own layout and CRC code; a stale signature beside the output
// goes with the old file.
#include <cstdint>
#include <string>
#include <vector>

#include "command_line.h"
#include "commands.h"
#include "file_access.h"
#include "file_load.h"
#include "file_output.h"
#include "image/file_layout.h"
#include "image/image_signature.h"

namespace {

constexpr const char* DEFAULT_OUTPUT = "PelBoot_VQ.fwu";
constexpr uint32_t MAX_PAYLOAD = IMAGE_CAPACITY - IMAGE_TRAILER;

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

}  // namespace

int pack_command(const std::vector<std::string>& args) {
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
    const LoadRule rule = {MAX_PAYLOAD, ReadFrom::AnyStream, nullptr, nullptr, false, false};
    Loaded payload_file;
    std::string reason;
    if (!load_file(path, rule, payload_file, reason)) return fail(reason);
    std::vector<uint8_t>& file = payload_file.content;
    if (payload_file.more) {
        const std::string size =
            payload_file.kind == EntryKind::Regular && payload_file.size > MAX_PAYLOAD
                ? std::to_string(payload_file.size) + " bytes"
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
