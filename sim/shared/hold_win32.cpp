// The hold on Windows: a byte-range lock on the file, which goes with the
// handle and with the process.
#define WIN32_LEAN_AND_MEAN
#include <windows.h>

#include "hold.h"

intptr_t hold_take(const char* path) {
    HANDLE file = CreateFileA(path, GENERIC_READ | GENERIC_WRITE,
                              FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                              OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE) return -1;
    OVERLAPPED at{};
    if (!LockFileEx(file, LOCKFILE_EXCLUSIVE_LOCK | LOCKFILE_FAIL_IMMEDIATELY, 0, 1, 0, &at)) {
        CloseHandle(file);
        return -1;
    }
    return reinterpret_cast<intptr_t>(file);
}

void hold_release(intptr_t token) {
    if (token != -1) CloseHandle(reinterpret_cast<HANDLE>(token));
}

bool hold_busy(const char* path) {
    const intptr_t token = hold_take(path);
    if (token == -1) return true;
    hold_release(token);
    return false;
}
