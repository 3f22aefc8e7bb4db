// pelfwu check: pelupdate's verdict on a file, as an exit status alone, with
// the updater's own layout, CRC and signature code.
#include <cstdint>
#include <string>
#include <vector>

#include "command_line.h"
#include "commands.h"
#include "file_load.h"
#include "image/file_layout.h"
#include "image/image_signature.h"
#include "signatures.h"

namespace {

// pelupdate's verdict on the file: its layout and CRC and, built with the
// maker's keys, the signature beside it, checked by the updater's own code.
// Each key given asks in addition that the signature holds under one of them.
int check(const std::string& path, const std::vector<std::string>& key_paths) {
    std::vector<MakerKey> keys(key_paths.size());
    std::string error;
    for (size_t i = 0; i < key_paths.size(); ++i) {
        if (!load_key(key_paths[i], keys[i], error)) return fail(error);
    }
    Loaded loaded;
    if (!load_update_file(path, loaded, error)) return fail(error);
    const std::vector<uint8_t>& file = loaded.content;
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

}  // namespace

int check_command(const std::vector<std::string>& args) {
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
    if (c.positional.size() != 1) return usage_error("check takes one file");
    for (const std::string& key : keys) {
        if (key.empty()) return usage_error("--key was given an empty file name");
    }
    return check(c.positional[0], keys);
}
