// pelfwu info (inspect): what the updater would make of a file, its version,
// payload, CRC, blocks and time on the wire, and the signature beside it.
#include <cstdint>
#include <string>
#include <vector>

#include "command_line.h"
#include "commands.h"
#include "file_load.h"
#include "image/ed25519.h"
#include "image/file_layout.h"
#include "image/image_signature.h"
#include "image/maker_keys.h"
#include "procedure/block_programming.h"
#include "procedure/bootloader_entry.h"
#include "signatures.h"

namespace {

// A block on the wire: the block, its echo, the result and the reply.
constexpr uint32_t BYTES_PER_BLOCK_ON_WIRE = 2 * BLOCK_SIZE + 2;
constexpr double BITS_PER_BYTE = 10.0;  // 8N1
// The report names the rate in words.
static_assert(BOOTLOADER_BAUD == 115200, "the wire time line says 115,200 baud");

int info(const std::string& path, const std::string& key_path) {
    Loaded loaded;
    std::string error;
    MakerKey key;
    if (!key_path.empty() && !load_key(key_path, key, error)) return fail(error);
    if (!load_update_file(path, loaded, error)) return fail(error);
    const std::vector<uint8_t>& file = loaded.content;
    const bool more = loaded.more;
    const uint32_t length = static_cast<uint32_t>(file.size());
    const FileCheck check = file_check(file.data(), length);
    std::string out = "file:       " + path + ", " +
                      std::to_string(loaded.size > length ? loaded.size : length) + " bytes\n";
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
    const double seconds =
        blocks * BYTES_PER_BLOCK_ON_WIRE * BITS_PER_BYTE / static_cast<double>(BOOTLOADER_BAUD);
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

}  // namespace

int info_command(const std::vector<std::string>& args) {
    const std::string& command = args[0];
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
