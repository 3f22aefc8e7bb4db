// The update file on Windows: opened for reading only, shared as the C
// runtime shares it, and refused unless it is a file on disk (a folder of
// that name cannot be opened this way at all).
#define WIN32_LEAN_AND_MEAN
#include <windows.h>

#include <cstdio>

#include "platform/file_read.h"

namespace {

const char* chosen_path = nullptr;
// The longest path the system takes (long-path aware programs included).
constexpr size_t PATH_LIMIT = 32768;
char beside_path[PATH_LIMIT];

FileRead read_path(const char* path, uint8_t* buffer, uint32_t capacity, uint32_t* length) {
    *length = 0;
    HANDLE file = CreateFileA(path, GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                              OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE) return FileRead::Missing;
    if (GetFileType(file) != FILE_TYPE_DISK) {
        CloseHandle(file);
        return FileRead::Missing;
    }
    FileRead result = FileRead::Done;
    while (*length < capacity) {
        DWORD got = 0;
        if (!ReadFile(file, buffer + *length, capacity - *length, &got, nullptr)) {
            result = FileRead::Failed;
            break;
        }
        if (got == 0) break;
        *length += got;
    }
    CloseHandle(file);
    return result;
}

}  // namespace

void file_read_use_path(const char* path) { chosen_path = path; }

FileRead file_read(const char* name, uint8_t* buffer, uint32_t capacity, uint32_t* length) {
    return read_path(chosen_path != nullptr ? chosen_path : name, buffer, capacity, length);
}

FileRead file_read_beside(const char* name, const char* suffix, uint8_t* buffer, uint32_t capacity,
                          uint32_t* length) {
    *length = 0;
    const int n = std::snprintf(beside_path, sizeof beside_path, "%s%s",
                                chosen_path != nullptr ? chosen_path : name, suffix);
    if (n < 0 || static_cast<size_t>(n) >= sizeof beside_path) return FileRead::Missing;
    return read_path(beside_path, buffer, capacity, length);
}
