// The update file by the name or path the run was given (image_load), and the
// files that go with it, named after it. The reading itself is the system's
// (file_read_path).
#include <cstdio>

#include "platform/file_read.h"

namespace {

// Room for the longest path either system takes (long-path aware Windows
// programs included) and a suffix.
char beside_path[32768];

}  // namespace

FileRead file_read(const char* name, uint8_t* buffer, uint32_t capacity, uint32_t* length) {
    return file_read_path(name, buffer, capacity, length);
}

FileRead file_read_beside(const char* name, const char* suffix, uint8_t* buffer, uint32_t capacity,
                          uint32_t* length) {
    *length = 0;
    const int n = std::snprintf(beside_path, sizeof beside_path, "%s%s", name, suffix);
    if (n < 0 || static_cast<size_t>(n) >= sizeof beside_path) return FileRead::Missing;
    return file_read_path(beside_path, buffer, capacity, length);
}
