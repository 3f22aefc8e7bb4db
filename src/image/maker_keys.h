// The maker's public keys the programs were built with (the build's
// PEL_MAKER_KEYS, written into maker_keys.cpp by packaging/maker_keys.py).
// Without keys the count is 0 and no signature is asked for.
#pragma once

#include <cstdint>

#include "image/ed25519.h"

extern const uint8_t MAKER_KEYS[][ED25519_KEY_LENGTH];
extern const uint32_t MAKER_KEY_COUNT;
