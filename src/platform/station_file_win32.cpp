// The update file on Windows, by the path given on the command line (in the
// process's code page, UTF-8 by the program's manifest).
#define WIN32_LEAN_AND_MEAN
#include <windows.h>

#include "platform/file_read.h"
#include "platform/station_file.h"

namespace {

const char* file_path = nullptr;

}  // namespace

void station_file_use(const char* path) { file_path = path; }

FileRead file_read(const char*, uint8_t* buffer, uint32_t capacity, uint32_t* length) {
    *length = 0;
    if (file_path == nullptr) return FileRead::Missing;
    HANDLE file = CreateFileA(file_path, GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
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
