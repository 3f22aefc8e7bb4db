// Ed25519 verification (ed25519_verify.zig, Zig's standard library): the one
// call into cryptography the programs make.
#pragma once

#include <cstddef>
#include <cstdint>

inline constexpr uint32_t ED25519_KEY_LENGTH = 32;
inline constexpr uint32_t ED25519_SIGNATURE_LENGTH = 64;

// 1 when `signature` is public_key's signature of the `length` bytes at
// `message`, else 0.
extern "C" int pel_ed25519_verify(const uint8_t* public_key, const uint8_t* message,
                                  size_t length, const uint8_t* signature);
