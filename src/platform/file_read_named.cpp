// Which file is read: the update file's fixed name in the current folder, or
// the path a front end was given; and the files that go with it, named after
// it. The reading itself is the system's (file_read_path).
#include <cstdio>

#include "platform/file_read.h"

namespace {

const char* chosen_path = nullptr;
// Room for the longest path either system takes (long-path aware Windows
// programs included) and a suffix.
char beside_path[32768];

}  // namespace

void file_read_use_path(const char* path) { chosen_path = path; }

FileRead file_read(const char* name, uint8_t* buffer, uint32_t capacity, uint32_t* length) {
    return file_read_path(chosen_path != nullptr ? chosen_path : name, buffer, capacity, length);
}

FileRead file_read_beside(const char* name, const char* suffix, uint8_t* buffer, uint32_t capacity,
                          uint32_t* length) {
    *length = 0;
    const int n = std::snprintf(beside_path, sizeof beside_path, "%s%s",
                                chosen_path != nullptr ? chosen_path : name, suffix);
    if (n < 0 || static_cast<size_t>(n) >= sizeof beside_path) return FileRead::Missing;
    return file_read_path(beside_path, buffer, capacity, length);
}
