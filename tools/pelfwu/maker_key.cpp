// PEM and DER of the maker's Ed25519 keys (RFC 7468, RFC 8410): only the
// fixed forms an Ed25519 key takes, so a few bytes of prefix say it all.
#include "maker_key.h"

#include <cstring>
#include <vector>

#include "ed25519_sign.h"

namespace {

// SubjectPublicKeyInfo { AlgorithmIdentifier { id-Ed25519 }, BIT STRING key }
const uint8_t SPKI_PREFIX[] = {0x30, 0x2a, 0x30, 0x05, 0x06, 0x03, 0x2b, 0x65,
                               0x70, 0x03, 0x21, 0x00};
// OneAsymmetricKey { version 0, id-Ed25519, OCTET STRING { OCTET STRING seed } }
const uint8_t PKCS8_PREFIX[] = {0x30, 0x2e, 0x02, 0x01, 0x00, 0x30, 0x05, 0x06,
                                0x03, 0x2b, 0x65, 0x70, 0x04, 0x22, 0x04, 0x20};
// A character's offset in this string is its 6-bit value: base64_decode finds it with strchr and
// base64_encode indexes by it.
const char BASE64[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// Appends to `out` without clearing it. Spaces, tabs and line ends anywhere are skipped, and any
// other character outside the alphabet, or any character after an '=', gives false.
bool base64_decode(const std::string& text, std::vector<uint8_t>& out) {
    uint32_t bits = 0;
    int count = 0, padding = 0;
    for (char c : text) {
        if (c == ' ' || c == '\t' || c == '\r' || c == '\n') continue;
        if (c == '=') {
            ++padding;
            continue;
        }
        // strchr would find a NUL as the string's own terminator, so NUL is ruled out before the
        // lookup.
        const char* at = c != '\0' ? std::strchr(BASE64, c) : nullptr;
        if (at == nullptr || padding > 0) return false;
        bits = bits << 6 | static_cast<uint32_t>(at - BASE64);
        if (++count == 4) {
            out.push_back(static_cast<uint8_t>(bits >> 16));
            out.push_back(static_cast<uint8_t>(bits >> 8));
            out.push_back(static_cast<uint8_t>(bits));
            bits = 0;
            count = 0;
        }
    }
    // A tail must be padded out to four: two characters with two '=', or three with one. A single
    // leftover character carries too few bits for a byte.
    if (count == 1 || padding > 2 || (count > 0 && count + padding != 4)) return false;
    // Two characters hold 12 bits, the top 8 being the byte, so the low 4 are shifted off; three
    // hold 18 bits, which give two bytes once the low 2 are shifted off.
    if (count == 2) out.push_back(static_cast<uint8_t>(bits >> 4));
    if (count == 3) {
        out.push_back(static_cast<uint8_t>(bits >> 10));
        out.push_back(static_cast<uint8_t>(bits >> 2));
    }
    return true;
}

// Each three bytes become four characters, and a last group of one or two bytes ends in two or one
// '='. The 44 bytes of a public key's DER (12 + 32) make 14 full groups and one of two bytes: 60
// characters, the last an '='.
std::string base64_encode(const std::vector<uint8_t>& data) {
    std::string out;
    for (size_t i = 0; i < data.size(); i += 3) {
        uint32_t bits = static_cast<uint32_t>(data[i]) << 16;
        if (i + 1 < data.size()) bits |= static_cast<uint32_t>(data[i + 1]) << 8;
        if (i + 2 < data.size()) bits |= data[i + 2];
        out += BASE64[bits >> 18 & 63];
        out += BASE64[bits >> 12 & 63];
        out += i + 1 < data.size() ? BASE64[bits >> 6 & 63] : '=';
        out += i + 2 < data.size() ? BASE64[bits & 63] : '=';
    }
    return out;
}

// The DER between "-----BEGIN label-----" and its END line.
bool pem_block(const std::string& text, const std::string& label, std::vector<uint8_t>& der) {
    const std::string begin = "-----BEGIN " + label + "-----";
    const std::string end = "-----END " + label + "-----";
    // Only the first block with this label counts. Its END is searched for after its BEGIN, so an
    // END earlier in the text is ignored.
    const size_t from = text.find(begin);
    if (from == std::string::npos) return false;
    const size_t to = text.find(end, from);
    if (to == std::string::npos) return false;
    const size_t body = from + begin.size();
    return base64_decode(text.substr(body, to - body), der);
}

std::string pem(const std::string& label, const uint8_t* prefix, size_t prefix_length,
                const uint8_t key[32]) {
    std::vector<uint8_t> der(prefix, prefix + prefix_length);
    der.insert(der.end(), key, key + 32);
    // 64 characters a line, as OpenSSL writes; an Ed25519 key fits on one.
    return "-----BEGIN " + label + "-----\n" + base64_encode(der) + "\n-----END " + label +
           "-----\n";
}

// The length must be exactly the prefix plus a 32-byte key, so a DER with bytes missing or to
// spare is refused even when its start matches.
bool has_prefix(const std::vector<uint8_t>& der, const uint8_t* prefix, size_t length) {
    return der.size() == length + 32 && std::memcmp(der.data(), prefix, length) == 0;
}

}  // namespace

bool maker_key_from_pem(const std::string& text, MakerKey& key, std::string& reason) {
    std::vector<uint8_t> der;
    // A private key is tried first, so a text holding both kinds is read as the private one. On
    // false, `key` may be left partly filled and is not to be used.
    if (pem_block(text, "PRIVATE KEY", der)) {
        if (!has_prefix(der, PKCS8_PREFIX, sizeof PKCS8_PREFIX)) {
            reason = "a private key, but not an Ed25519 one";
            return false;
        }
        key.is_private = true;
        std::memcpy(key.seed, der.data() + sizeof PKCS8_PREFIX, 32);
        // The public half is derived from the seed, so a MakerKey read from a private key holds
        // both halves.
        if (!pel_ed25519_public_key(key.seed, key.public_key)) {
            reason = "an Ed25519 private key that makes no public key";
            return false;
        }
        return true;
    }
    // A PRIVATE KEY block whose base64 failed partway may have left bytes in `der`, and the public
    // attempt must start empty.
    der.clear();
    if (pem_block(text, "PUBLIC KEY", der)) {
        if (!has_prefix(der, SPKI_PREFIX, sizeof SPKI_PREFIX)) {
            reason = "a public key, but not an Ed25519 one";
            return false;
        }
        key.is_private = false;
        std::memcpy(key.public_key, der.data() + sizeof SPKI_PREFIX, 32);
        return true;
    }
    reason = "not a PEM key (BEGIN PRIVATE KEY or BEGIN PUBLIC KEY)";
    return false;
}

std::string private_key_pem(const uint8_t seed[32]) {
    return pem("PRIVATE KEY", PKCS8_PREFIX, sizeof PKCS8_PREFIX, seed);
}

std::string public_key_pem(const uint8_t public_key[32]) {
    return pem("PUBLIC KEY", SPKI_PREFIX, sizeof SPKI_PREFIX, public_key);
}

// Hashes the same DER that public_key_pem encodes, then writes each of the 32 digest bytes as two
// lowercase hex digits, high nibble first: 64 characters.
std::string key_fingerprint(const uint8_t public_key[32]) {
    uint8_t der[sizeof SPKI_PREFIX + 32];
    std::memcpy(der, SPKI_PREFIX, sizeof SPKI_PREFIX);
    std::memcpy(der + sizeof SPKI_PREFIX, public_key, 32);
    uint8_t digest[32];
    pel_sha256(der, sizeof der, digest);
    static const char HEX[] = "0123456789abcdef";
    std::string out;
    for (uint8_t b : digest) {
        out += HEX[b >> 4];
        out += HEX[b & 15];
    }
    return out;
}
