// The update file on POSIX, by the path given on the command line.
#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/file_read.h"
#include "platform/station_file.h"

namespace {

// Set by station_file_use and only pointed to, not copied, so the caller's text must outlive the
// reads; until it is set every file_read gives Missing.
const char* file_path = nullptr;

}  // namespace

void station_file_use(const char* path) { file_path = path; }

// The name passed in is ignored: the path from the command line stands in for it.
FileRead file_read(const char*, uint8_t* buffer, uint32_t capacity, uint32_t* length) {
    *length = 0;
    if (file_path == nullptr) return FileRead::Missing;
    // O_NONBLOCK keeps a FIFO with no writer from stalling the open; fstat then refuses anything
    // but a regular file.
    const int fd = open(file_path, O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) return FileRead::Missing;
    struct stat info{};
    if (fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) {
        close(fd);
        return FileRead::Missing;
    }
    FileRead result = FileRead::Done;
    // Short reads and EINTR are resumed; a file longer than capacity still gives Done, with length
    // equal to capacity.
    while (*length < capacity) {
        const ssize_t got = read(fd, buffer + *length, capacity - *length);
        if (got > 0) {
            *length += static_cast<uint32_t>(got);
        } else if (got == 0) {
            break;
        } else if (errno != EINTR) {
            result = FileRead::Failed;
            break;
        }
    }
    close(fd);
    return result;
}
