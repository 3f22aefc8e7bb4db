// Reading the update file by its name or path: only ever a regular file,
// and never a wait on something that is not one (a FIFO without a writer, a
// device).
#pragma once

#include <cstdint>

enum class FileRead {
    Missing,  // no such file, or not a regular file: nothing read
    Failed,   // reading broke off after `length` bytes
    Done,     // `length` bytes read: the whole file, or `capacity` of it
};

FileRead file_read(const char* name, uint8_t* buffer, uint32_t capacity, uint32_t* length);

// A file that goes with the update file, named as it is followed by `suffix`: the maker's signature beside it. The
// same rules; Missing also when the combined name is too long to be one.
FileRead file_read_beside(const char* name, const char* suffix, uint8_t* buffer, uint32_t capacity,
                          uint32_t* length);

// The system's part (file_read_posix, file_read_win32): one file by its
// path, with the rules above. The browser reads no paths and has none.
FileRead file_read_path(const char* path, uint8_t* buffer, uint32_t capacity, uint32_t* length);
