// Signatures under the maker's keys, checked with the updater's own code, and
// the built-in keys named by their fingerprints.
#include "signatures.h"

#include "command_line.h"
#include "ed25519_sign.h"
#include "image/ed25519.h"
#include "image/image_signature.h"
#include "image/maker_key_fingerprint.h"
#include "image/maker_keys.h"

// The length is checked first, so verification never reads a signature shorter than an Ed25519
// one; a signature of any other length does not hold.
bool signature_holds(const std::vector<uint8_t>& file, const std::vector<uint8_t>& signature,
                     const MakerKey& key) {
    return signature.size() == ED25519_SIGNATURE_LENGTH &&
           pel_ed25519_verify(key.public_key, file.data(), file.size(), signature.data()) == 1;
}

int built_in_signer(const std::vector<uint8_t>& file, const std::vector<uint8_t>& signature) {
    // The updater's own check comes first: a signature it would not accept names no key, even when
    // one of the keys verifies it.
    if (signature_verify(file.data(), static_cast<uint32_t>(file.size()), signature.data(),
                         static_cast<uint32_t>(signature.size())) != SignatureCheck::Good) {
        return -1;
    }
    // Then the keys are tried in their built-in order, and the first that verifies is the one
    // named.
    for (uint32_t k = 0; k < MAKER_KEY_COUNT; ++k) {
        if (pel_ed25519_verify(MAKER_KEYS[k], file.data(), file.size(), signature.data()) == 1) {
            return static_cast<int>(k);
        }
    }
    return -1;
}

std::string built_in_keys() {
    if (MAKER_KEY_COUNT == 0) {
        return "none: like pelupdate built without keys, it asks for no signature\n";
    }
    std::string text = std::to_string(MAKER_KEY_COUNT) + (MAKER_KEY_COUNT == 1 ? " key" : " keys") +
                       " (SHA-256 of each public key's DER form):\n";
    for (uint32_t k = 0; k < MAKER_KEY_COUNT; ++k) {
        // Each fingerprint is computed here with key_fingerprint, straight from the key's bytes.
        text += "  " + key_fingerprint(MAKER_KEYS[k]) + "\n";
    }
    return text;
}

std::string maker_keys_text() {
    // The keys are counted and fingerprinted through the updater's image code rather than from
    // MAKER_KEYS directly.
    const uint32_t count = maker_key_count();
    if (count == 0) return "maker's keys: none; unsigned update files are accepted\n";
    std::string text = format("maker's keys: %u; update files must be signed by one of them "
                              "(SHA-256 of each key's DER form):\n", static_cast<unsigned>(count));
    for (uint32_t k = 0; k < count; ++k) {
        // One byte more than the fingerprint's text, for its terminating NUL.
        char fingerprint[FINGERPRINT_TEXT_LENGTH + 1];
        maker_key_fingerprint(k, fingerprint);
        text += std::string("  ") + fingerprint + "\n";
    }
    return text;
}
