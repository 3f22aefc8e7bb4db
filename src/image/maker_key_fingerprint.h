// What a program shows of the maker's keys it was built with, so that a
// person can tell which files it takes: each key's fingerprint, the SHA-256 of
// its DER form, as MAKER-KEYS.txt lists it and
// `openssl pkey -pubin -in KEY.pem -outform DER | sha256sum` prints it.
#pragma once

#include <cstdint>

inline constexpr uint32_t FINGERPRINT_TEXT_LENGTH = 64;  // hex digits, without the NUL

// The number of built-in keys; 0 when the program takes unsigned files.
uint32_t maker_key_count();

// Built-in key `index`'s fingerprint as lower-case hex and a NUL into `text`;
// an empty text for an index past the last key.
void maker_key_fingerprint(uint32_t index, char (&text)[FINGERPRINT_TEXT_LENGTH + 1]);

extern "C" void pel_key_fingerprint(const uint8_t* public_key, uint8_t* digest);
