// SHA-256 (file_digest.zig, Zig's standard library), for pelstation's child
// to refuse any file but the one its parent checked.
#pragma once

#include <cstddef>
#include <cstdint>

inline constexpr size_t SHA256_LENGTH = 32;

// The SHA-256 digest of the `length` bytes at `data`, into `digest`.
extern "C" void pel_sha256(const uint8_t* data, size_t length, uint8_t* digest);
