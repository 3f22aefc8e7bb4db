// The chosen adapter and the way the open reached it.
#include "adapter/adapter_choice.h"

#include <cstring>

namespace {

char chosen[SERIAL_CAPACITY];
bool has_choice = false;
char opened_path[64];

}  // namespace

bool adapter_choose_serial(const char* serial) {
    const size_t length = std::strlen(serial);
    // A serial of 15 characters fits with its terminator in SERIAL_CAPACITY; one of 16 is refused
    // and leaves any earlier choice as it was.
    if (length == 0 || length >= SERIAL_CAPACITY) return false;
    std::memcpy(chosen, serial, length + 1);
    has_choice = true;
    return true;
}

const char* adapter_chosen_serial() { return has_choice ? chosen : nullptr; }

void adapter_note_path(const char* path) {
    // A path longer than 63 characters is cut to 63; the next line adds the terminator that
    // strncpy leaves out then.
    std::strncpy(opened_path, path, sizeof opened_path - 1);
    opened_path[sizeof opened_path - 1] = '\0';
}

const char* adapter_opened_path() { return opened_path; }
