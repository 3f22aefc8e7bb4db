// The hold on POSIX: flock on the file, whose locks belong to one open file
// and go with it.
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include "hold.h"

intptr_t hold_take(const char* path) {
    const int fd = open(path, O_RDWR | O_CREAT | O_CLOEXEC, 0666);
    if (fd < 0) return -1;
    if (flock(fd, LOCK_EX | LOCK_NB) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

void hold_release(intptr_t token) {
    if (token >= 0) close(static_cast<int>(token));
}

bool hold_busy(const char* path) {
    const intptr_t token = hold_take(path);
    if (token < 0) return true;
    hold_release(token);
    return false;
}
