// The built-in keys' fingerprints, computed from the very table the
// signature check uses, so that what a program shows is what it checks.
#include "image/maker_key_fingerprint.h"

#include "image/maker_keys.h"

uint32_t maker_key_count() { return MAKER_KEY_COUNT; }

void maker_key_fingerprint(uint32_t index, char (&text)[FINGERPRINT_TEXT_LENGTH + 1]) {
    text[0] = '\0';
    if (index >= MAKER_KEY_COUNT) return;
    uint8_t digest[FINGERPRINT_TEXT_LENGTH / 2];
    pel_key_fingerprint(MAKER_KEYS[index], digest);
    static const char DIGITS[] = "0123456789abcdef";
    for (uint32_t i = 0; i < sizeof digest; ++i) {
        text[2 * i] = DIGITS[digest[i] >> 4];
        text[2 * i + 1] = DIGITS[digest[i] & 0x0F];
    }
    text[FINGERPRINT_TEXT_LENGTH] = '\0';
}
