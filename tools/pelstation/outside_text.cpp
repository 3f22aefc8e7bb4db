// Escaping of names that come from outside the program (outside_text.h).
#include "outside_text.h"

#include <cstdio>

namespace {

constexpr char HEX[] = "0123456789ABCDEF";

// Room for a description (64 bytes) with every byte escaped.
constexpr size_t SHOWN_CAPACITY = 4 * 64 + 1;
// Four buffers used in turn: each terminal_text call overwrites the one written four calls
// earlier, so up to four results can appear in one formatted line.
constexpr int SHOWN_COUNT = 4;  // texts that one line may show at once
char shown[SHOWN_COUNT][SHOWN_CAPACITY];
int shown_next;

bool file_name_safe(unsigned char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
           c == '_';
}

}  // namespace

void file_name_text(const char* text, char* out, size_t size) {
    // A zero size writes nothing, not even a terminator.
    if (size == 0) return;
    size_t n = 0;
    for (const unsigned char* p = reinterpret_cast<const unsigned char*>(text); *p != '\0'; ++p) {
        if (file_name_safe(*p)) {
            if (n + 1 >= size) break;
            out[n++] = static_cast<char>(*p);
        } else {
            // An escape needs three bytes plus the terminator. With size 5, "a b" gives 'a' (n=1),
            // then "%20" (1+3 < 5, n=4), then 'b' is refused (4+1 >= 5), leaving "a%20".
            if (n + 3 >= size) break;
            out[n++] = '%';
            out[n++] = HEX[*p >> 4];
            out[n++] = HEX[*p & 15];
        }
    }
    out[n] = '\0';
}

const char* terminal_text(const char* text) {
    char* out = shown[shown_next];
    shown_next = (shown_next + 1) % SHOWN_COUNT;
    size_t n = 0;
    for (const unsigned char* p = reinterpret_cast<const unsigned char*>(text); *p != '\0'; ++p) {
        // A 64-byte text escaped byte by byte fills 4*64 bytes plus its terminator; a longer text
        // is cut at a whole escape.
        if (*p >= 0x20 && *p < 0x7F && *p != '\\') {
            if (n + 1 >= SHOWN_CAPACITY) break;
            out[n++] = static_cast<char>(*p);
        } else if (*p == '\\') {
            if (n + 2 >= SHOWN_CAPACITY) break;
            out[n++] = '\\';
            out[n++] = '\\';
        } else {
            if (n + 4 >= SHOWN_CAPACITY) break;
            out[n++] = '\\';
            out[n++] = 'x';
            out[n++] = HEX[*p >> 4];
            out[n++] = HEX[*p & 15];
        }
    }
    out[n] = '\0';
    return out;
}
