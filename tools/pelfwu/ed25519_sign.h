// The maker's side of Ed25519 (ed25519_sign.zig, Zig's standard library).
// Each returns 1 on success, 0 on failure.
#pragma once

#include <cstddef>
#include <cstdint>

extern "C" {
int pel_ed25519_new_seed(uint8_t* seed);
int pel_ed25519_public_key(const uint8_t* seed, uint8_t* public_key);
int pel_ed25519_sign(const uint8_t* seed, const uint8_t* message, size_t length,
                     uint8_t* signature);
void pel_sha256(const uint8_t* data, size_t length, uint8_t* digest);
}
