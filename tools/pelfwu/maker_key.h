// The maker's Ed25519 keys as PEM files, in the forms OpenSSL reads and
// writes: a private key as `openssl genpkey -algorithm ed25519` writes it
// (PKCS #8), its public half as `openssl pkey -pubout` does (X.509
// SubjectPublicKeyInfo).
#pragma once

#include <cstdint>
#include <string>

struct MakerKey {
    bool is_private = false;
    uint8_t seed[32] = {};        // the private key, when is_private
    uint8_t public_key[32] = {};  // always
};

// Reads a PEM text holding either kind of key; false, with the reason, when it
// holds no Ed25519 key.
bool maker_key_from_pem(const std::string& text, MakerKey& key, std::string& reason);

std::string private_key_pem(const uint8_t seed[32]);
std::string public_key_pem(const uint8_t public_key[32]);

// The SHA-256 of the public key's DER form, in hex: what
// `openssl pkey -pubin -in KEY.pem -outform DER | sha256sum` prints.
std::string key_fingerprint(const uint8_t public_key[32]);
