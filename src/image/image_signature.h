// The maker's signature of the update file: a detached file beside it,
// "PelBoot_VQ.fwu.sig", holding the 64-byte Ed25519 signature of the whole
// update file. Asked for only by programs built with the maker's keys.
#pragma once

#include <cstdint>

#include "image/ed25519.h"

inline constexpr const char* SIGNATURE_SUFFIX = ".sig";

enum class SignatureCheck {
    Good,         // signed by one of the built-in keys, or none asked for
    Missing,      // no signature file beside the update file
    Unreadable,   // a signature file whose reading broke off
    WrongLength,  // a signature file that is not 64 bytes
    Foreign,      // not the signature of this file by a key the program knows
};

// Whether the program was built with the maker's keys.
bool signature_required();

// `signature` of `signature_length` bytes checked against `length` bytes of
// the update file and every built-in key.
SignatureCheck signature_verify(const uint8_t* file, uint32_t length, const uint8_t* signature,
                                uint32_t signature_length);

// Reads the signature file beside the update file `path` and checks it; Good
// without reading anything when no signature is asked for.
SignatureCheck signature_load_and_verify(const char* path, const uint8_t* file, uint32_t length);
