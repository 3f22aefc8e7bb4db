// A file system without hard links (FAT, exFAT), preloaded into pelfwu for
// its tests: link() fails with EPERM, as it does there. PEL_PLANT: text
// first written under the link's new name, as another program making that
// file meanwhile would. PEL_NO_RENAMEAT2: the kernel's rename without
// replacing fails too (EINVAL), as on some network and FUSE file systems.
// PEL_SHIM_LOG: a file that gets one line per call refused.
#include <dlfcn.h>
#include <fcntl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstdlib>
#include <cstring>

namespace {

void note(const char* what) {
    const char* log = std::getenv("PEL_SHIM_LOG");
    if (log == nullptr) return;
    const int fd = open(log, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    if (fd < 0) return;
    if (write(fd, what, std::strlen(what)) < 0) errno = 0;
    close(fd);
}

int refuse_link(const char* to) {
    if (const char* text = std::getenv("PEL_PLANT")) {
        const int fd = open(to, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
        if (fd >= 0) {
            if (write(fd, text, std::strlen(text)) < 0) errno = 0;
            close(fd);
        }
    }
    note("link\n");
    errno = EPERM;
    return -1;
}

}  // namespace

extern "C" int link(const char*, const char* to) { return refuse_link(to); }

extern "C" int linkat(int, const char*, int, const char* to, int) { return refuse_link(to); }

// syscall() takes up to six arguments of the machine's word size; they are
// passed on as such.
extern "C" long syscall(long number, ...) {
    va_list args;
    va_start(args, number);
    long a[6];
    for (long& value : a) value = va_arg(args, long);
    va_end(args);
#ifdef SYS_renameat2
    if (number == SYS_renameat2 && std::getenv("PEL_NO_RENAMEAT2") != nullptr) {
        note("renameat2\n");
        errno = EINVAL;
        return -1;
    }
#endif
    using Syscall = long (*)(long, ...);
    static const Syscall real = reinterpret_cast<Syscall>(dlsym(RTLD_NEXT, "syscall"));
    return real(number, a[0], a[1], a[2], a[3], a[4], a[5]);
}
