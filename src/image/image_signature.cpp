// Checking the maker's signature of the update file against the keys the
// program was built with.
#include "image/image_signature.h"

#include "image/maker_keys.h"
#include "image/update_image.h"
#include "platform/file_read.h"

namespace {

// One byte more than a signature, so that a longer file shows as such.
uint8_t signature_bytes[ED25519_SIGNATURE_LENGTH + 1];

}  // namespace

bool signature_required() { return MAKER_KEY_COUNT > 0; }

SignatureCheck signature_verify(const uint8_t* file, uint32_t length, const uint8_t* signature,
                                uint32_t signature_length) {
    if (signature_length != ED25519_SIGNATURE_LENGTH) return SignatureCheck::WrongLength;
    for (uint32_t k = 0; k < MAKER_KEY_COUNT; ++k) {
        if (pel_ed25519_verify(MAKER_KEYS[k], file, length, signature) == 1) {
            return SignatureCheck::Good;
        }
    }
    return SignatureCheck::Foreign;
}

SignatureCheck signature_load_and_verify(const char* path, const uint8_t* file, uint32_t length) {
    if (!signature_required()) return SignatureCheck::Good;
    uint32_t got = 0;
    const FileRead read = file_read_beside(path, SIGNATURE_SUFFIX, signature_bytes,
                                           sizeof signature_bytes, &got);
    if (read == FileRead::Missing) return SignatureCheck::Missing;
    if (read == FileRead::Failed) return SignatureCheck::Unreadable;
    return signature_verify(file, length, signature_bytes, got);
}
