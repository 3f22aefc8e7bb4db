// Fuzz target: arbitrary text for pelfwu's reader of the maker's PEM keys
// (tools/pelfwu/maker_key.cpp), the one parser of key files a maker feeds it.
// Besides never crashing or reading astray, a refusal always says why, and a
// key it takes is written out and read back as the same key.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "maker_key.h"

namespace {

void check(bool ok, const char* what) {
    if (!ok) {
        std::fprintf(stderr, "broken promise: %s\n", what);
        std::abort();
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string text(reinterpret_cast<const char*>(data), size);
    MakerKey key;
    std::string reason;
    if (!maker_key_from_pem(text, key, reason)) {
        check(!reason.empty(), "a refusal says why");
        return 0;
    }
    const char* begin =
        key.is_private ? "-----BEGIN PRIVATE KEY-----" : "-----BEGIN PUBLIC KEY-----";
    check(text.find(begin) != std::string::npos, "a key is taken only from a block of its kind");
    const std::string written =
        key.is_private ? private_key_pem(key.seed) : public_key_pem(key.public_key);
    MakerKey again;
    check(maker_key_from_pem(written, again, reason), "a key written is read back");
    check(again.is_private == key.is_private, "read back as the same kind");
    check(std::memcmp(again.public_key, key.public_key, sizeof key.public_key) == 0,
          "read back with the same public key");
    check(!key.is_private || std::memcmp(again.seed, key.seed, sizeof key.seed) == 0,
          "read back with the same private key");
    check(key_fingerprint(key.public_key).size() == 64, "a fingerprint is 64 hex digits");
    return 0;
}
