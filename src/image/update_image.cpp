// Loading and checking the update file.
#include "image/update_image.h"

#include <cstring>

#include "image/image_signature.h"
#include "platform/file_read.h"

UpdateImage update_image;
SignatureCheck image_signature = SignatureCheck::Good;

PhaseEnd image_load(const char* path) {
    // Whatever lies beyond the capacity is never read.
    uint32_t got = 0;
    const FileRead read = file_read(path, update_image.bytes, IMAGE_CAPACITY, &got);
    update_image.length = got;
    // The last block is sent whole: past the file's end it carries zero
    // bytes, never what an earlier file left there (the page loads one file
    // after another in the same module).
    std::memset(update_image.bytes + got, 0, sizeof update_image.bytes - got);

    // A name that is no regular file (a folder, a FIFO, a device) is as good
    // as missing: nothing was read from it. A file whose read broke off
    // part-way must never pass, whatever its CRC says.
    if (read == FileRead::Missing) return UpdateOutcome::ImageMissing;
    if (read == FileRead::Failed) {
        return got == 0 ? UpdateOutcome::ImageMissing : UpdateOutcome::ImageCorrupt;
    }
    if (file_check(update_image.bytes, update_image.length) != FileCheck::Valid) {
        return UpdateOutcome::ImageCorrupt;
    }
    // Built with the maker's keys, a file the maker did not sign is as unfit
    // to be written as a damaged one.
    image_signature = signature_load_and_verify(path, update_image.bytes, update_image.length);
    if (image_signature != SignatureCheck::Good) return UpdateOutcome::ImageCorrupt;
    return GO_ON;
}

uint32_t image_payload_length() { return update_image.length - IMAGE_TRAILER; }

uint8_t image_version_major() { return update_image.bytes[update_image.length - 4]; }

uint8_t image_version_minor() { return update_image.bytes[update_image.length - 3]; }

const uint8_t* image_block(uint32_t offset) { return update_image.bytes + offset; }
