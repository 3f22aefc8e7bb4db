// pelfwu sign and verify: an Ed25519 signature of a whole update file, made
// with the maker's private key or checked against a key, as OpenSSL does.
#include <cstdint>
#include <string>
#include <vector>

#include "command_line.h"
#include "commands.h"
#include "ed25519_sign.h"
#include "file_load.h"
#include "file_output.h"
#include "image/ed25519.h"
#include "image/file_layout.h"
#include "image/image_signature.h"
#include "signatures.h"

namespace {

// A file the updater would take, whole: the only kind worth signing.
int load_acceptable(const std::string& path, std::vector<uint8_t>& file) {
    // The whole update file is loaded through load_update_file, which reports failure with its own
    // message; that is turned into fail's exit status here.
    Loaded loaded;
    std::string error;
    if (!load_update_file(path, loaded, error)) return fail(error);
    file = loaded.content;
    // A set `more` means the file holds bytes past what was read, so the loaded content is not the
    // whole file. It is rejected before file_check judges a truncated copy.
    if (loaded.more) {
        write_text(stderr, "pelfwu: " + path + ": larger than the " +
                               std::to_string(IMAGE_CAPACITY) + " bytes pelupdate reads\n");
        return REJECTED;
    }
    // Only a file that file_check finds Valid goes on. Every other verdict gives REJECTED, an
    // outcome distinct from fail's, and `pelfwu info` explains the reason.
    if (file_check(file.data(), static_cast<uint32_t>(file.size())) != FileCheck::Valid) {
        write_text(stderr, "pelfwu: " + path + ": pelupdate would not accept it (pelfwu info " +
                               "tells why)\n");
        return REJECTED;
    }
    return OK;
}

// What sign and verify both take: one file and --key. Loads the key (a
// private one for signing), then the file, if pelupdate would accept it.
int load_key_and_file(const SigningArgs& a, const std::string& command, bool need_private,
                      MakerKey& key, std::vector<uint8_t>& file, std::string* exposed = nullptr) {
    // Both commands need exactly one file and a non-empty --key. The usage message names the
    // private key only when signing.
    if (a.positional.size() != 1 || a.key.empty()) {
        return usage_error(command + " takes one file and --key " +
                           (need_private ? "PRIVATE.pem" : "KEY.pem"));
    }
    std::string error;
    // `exposed` is passed only by sign. Verify leaves it null, so load_key is not asked whether
    // the key file is readable by others.
    if (!load_key(a.key, key, error, exposed)) return fail(error);
    // The key is checked before the file is read, so a public key given to sign fails without
    // touching the update file.
    if (need_private && !key.is_private) {
        return fail(a.key + ": a public key cannot sign; give the private key");
    }
    return load_acceptable(a.positional[0], file);
}

}  // namespace

int sign_command(const std::vector<std::string>& args) {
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
    // Any status other than OK is already the exit status to return, with its message already
    // written.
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
    // The buffer is sized for one Ed25519 signature before the call fills it. The signature covers
    // every byte of the file, trailer and CRC included.
    std::vector<uint8_t> signature(ED25519_SIGNATURE_LENGTH);
    if (!pel_ed25519_sign(key.seed, file.data(), file.size(), signature.data())) {
        return fail(a.key + ": the key cannot sign");
    }
    // Without -o the signature goes beside the file as FILE plus SIGNATURE_SUFFIX. That is the
    // same path verify and pack look at.
    return write_output(a.output.empty() ? path + SIGNATURE_SUFFIX : a.output, signature, a.force);
}

int verify_command(const std::vector<std::string>& args) {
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
    // A missing signature file is not an error here. load_signature reports it through `present`,
    // so verify exits REJECTED rather than failing.
    if (!load_signature(sig_path, signature, present, error)) return fail(error);
    if (!present) {
        write_text(stderr, "pelfwu: " + sig_path + ": no signature there\n");
        return REJECTED;
    }
    // The length is checked before signature_holds, so a file of the wrong size is named as not a
    // signature at all.
    if (signature.size() != ED25519_SIGNATURE_LENGTH) {
        write_text(stderr, "pelfwu: " + sig_path + ": " +
                               more_than(signature.size(), ED25519_SIGNATURE_LENGTH) +
                               " bytes, not a signature (64 bytes)\n");
        return REJECTED;
    }
    // The fingerprint of the key's public half is printed on both outcomes, so the user can see
    // which key was tried.
    if (!signature_holds(file, signature, key)) {
        write_text(stderr, "pelfwu: " + sig_path + ": not the signature of " + path +
                               " by the key " + key_fingerprint(key.public_key) + "\n");
        return REJECTED;
    }
    write_text(stdout, "good: " + path + " signed by the key " + key_fingerprint(key.public_key) +
                           "\n");
    return OK;
}
