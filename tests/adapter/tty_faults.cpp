// The wrapped system calls of tty_tests: each passes through unless a fault
// is armed for the tty it is made on.
#include "adapter/tty_faults.h"

#include <algorithm>
#include <cerrno>
#include <cstdarg>
#include <cstring>
#include <dirent.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

// The one fault set that the wrappers below read and count down, and that tests set through
// tty_faults_arm or read back directly, for example settings_asked.
TtyFaults tty_faults;

namespace {

// The caller's vector is pointed to, not copied, so it must outlive its use until tty_faults_list
// or tty_faults_clear replaces it.
const std::vector<std::string>* listing = nullptr;
size_t listed = 0;
// One dirent is reused for every listed name, so each readdir call overwrites the entry the
// previous call returned.
dirent entry;

// A device of 0 matches nothing, so the faults stay off until a path is armed; otherwise fd must
// be a character device whose st_rdev equals the armed one.
bool on_device(int fd) {
    struct stat st{};
    return tty_faults.device != 0 && fstat(fd, &st) == 0 && S_ISCHR(st.st_mode) &&
           st.st_rdev == tty_faults.device;
}

}  // namespace

// The whole struct is copied, including its tcsetattr counters and records. If stat fails, device
// becomes 0 and no fault fires on any descriptor.
void tty_faults_arm(const char* path, const TtyFaults& faults) {
    struct stat st{};
    tty_faults = faults;
    tty_faults.device = stat(path, &st) == 0 ? st.st_rdev : 0;
}

void tty_faults_clear() {
    tty_faults = TtyFaults{};
    // Clearing also stops the scripted directory listing and goes back to the real readdir.
    tty_faults_list(nullptr);
}

void tty_faults_list(const std::vector<std::string>* names) {
    listing = names;
    listed = 0;
}

extern "C" {

ssize_t __real_read(int fd, void* buf, size_t n);
ssize_t __real_write(int fd, const void* buf, size_t n);
int __real_tcsetattr(int fd, int when, const termios* t);
dirent* __real_readdir(DIR* dir);
int __real_ioctl(int fd, unsigned long request, ...);

ssize_t __wrap_read(int fd, void* buf, size_t n) {
    // EINTR faults are used up before the EIO budget is looked at; each cut-short call spends one
    // and transfers nothing.
    if (tty_faults.read_eintr > 0 && on_device(fd)) {
        --tty_faults.read_eintr;
        errno = EINTR;
        return -1;
    }
    if (tty_faults.read_eio_after < 0 || !on_device(fd)) return __real_read(fd, buf, n);
    if (tty_faults.read_eio_after == 0) {
        errno = EIO;
        return -1;
    }
    // Each read is capped at the remaining budget. For example, with read_eio_after 10 and reads
    // of 8, the first read gets 8 and leaves 2, the second is capped at 2 and leaves 0, and the
    // third fails with EIO.
    const ssize_t got =
        __real_read(fd, buf, std::min(n, static_cast<size_t>(tty_faults.read_eio_after)));
    // Only bytes actually moved count, so a return of 0 or -1 leaves the budget as it was.
    if (got > 0) tty_faults.read_eio_after -= got;
    return got;
}

ssize_t __wrap_write(int fd, const void* buf, size_t n) {
    if (tty_faults.write_eintr > 0 && on_device(fd)) {
        --tty_faults.write_eintr;
        errno = EINTR;
        return -1;
    }
    if (tty_faults.write_eio_after < 0 || !on_device(fd)) return __real_write(fd, buf, n);
    if (tty_faults.write_eio_after == 0) {
        errno = EIO;
        return -1;
    }
    const ssize_t put =
        __real_write(fd, buf, std::min(n, static_cast<size_t>(tty_faults.write_eio_after)));
    if (put > 0) tty_faults.write_eio_after -= put;
    return put;
}

int __wrap_tcsetattr(int fd, int when, const termios* t) {
    // Only calls on the armed device are recorded, and they are recorded even when they then go
    // through to the real call.
    if (!on_device(fd)) return __real_tcsetattr(fd, when, t);
    ++tty_faults.tcsetattr_calls;
    tty_faults.last_settings = *t;
    tty_faults.settings_asked.push_back(*t);
    if (tty_faults.tcsetattr_failures == 0) return __real_tcsetattr(fd, when, t);
    --tty_faults.tcsetattr_failures;
    // The errno is whatever tcsetattr_errno holds, so an armed failure count with the default of 0
    // fails with errno set to 0.
    errno = tty_faults.tcsetattr_errno;
    return -1;
}

int __wrap_ioctl(int fd, unsigned long request, ...) {
    va_list args;
    va_start(args, request);
    // Every request is forwarded with exactly one pointer-sized argument taken from the variadic
    // list.
    void* arg = va_arg(args, void*);
    va_end(args);
    if (request == TIOCEXCL && tty_faults.tiocexcl_failures > 0 && on_device(fd)) {
        --tty_faults.tiocexcl_failures;
        errno = EIO;
        return -1;
    }
    return __real_ioctl(fd, request, arg);
}

dirent* __wrap_readdir(DIR* dir) {
    if (listing == nullptr) return __real_readdir(dir);
    // listed stays at the end, so every later call keeps returning nullptr until tty_faults_list
    // resets it.
    if (listed == listing->size()) return nullptr;
    entry = dirent{};
    // The name is cut to d_name minus one byte; the last byte stays zero from the reset above, and
    // every other field of the entry is zero.
    std::strncpy(entry.d_name, (*listing)[listed++].c_str(), sizeof entry.d_name - 1);
    return &entry;
}

}  // extern "C"
