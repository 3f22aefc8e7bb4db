// The update file in the browser: the file the technician chose in the page
// (or the one published beside it), handed over whole as a buffer. It stands
// for the update file whatever its name was on the technician's disk.
#include "platform/file_read.h"
#include "platform/page_import.h"

// Copies up to `capacity` bytes of the chosen file to `buffer`; the number
// copied, or -1 when no file was chosen.
PAGE_IMPORT("file_read") int32_t page_file_read(uint8_t* buffer, uint32_t capacity);

FileRead file_read(const char*, uint8_t* buffer, uint32_t capacity, uint32_t* length) {
    const int32_t got = page_file_read(buffer, capacity);
    if (got < 0) {
        *length = 0;
        return FileRead::Missing;
    }
    *length = static_cast<uint32_t>(got);
    return FileRead::Done;
}

// Copies up to `capacity` bytes of the signature chosen with the file (or
// published beside it); the number copied, or -1 when there is none.
PAGE_IMPORT("signature_read") int32_t page_signature_read(uint8_t* buffer, uint32_t capacity);

// The page has one companion to offer, the signature, whatever the suffix.
FileRead file_read_beside(const char*, const char*, uint8_t* buffer, uint32_t capacity,
                          uint32_t* length) {
    const int32_t got = page_signature_read(buffer, capacity);
    if (got < 0) {
        *length = 0;
        return FileRead::Missing;
    }
    *length = static_cast<uint32_t>(got);
    return FileRead::Done;
}
