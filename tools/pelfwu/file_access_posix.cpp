// pelfwu's operating-system calls on Linux (POSIX, and two Linux system
// calls where a file system lacks hard links).
#include "file_access.h"

#include <cerrno>
#include <cstring>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace {

// Temporary names beside the target: the target's name, hidden, with the
// process id and an attempt number, created exclusively.
constexpr int TEMP_ATTEMPTS = 100;

// renameat2's flag (the kernel's value): fail with EEXIST rather than
// replace. Named here because the C libraries the release is built for
// (glibc 2.17) declare neither the flag nor the call.
constexpr unsigned RENAME_NO_REPLACE = 1u << 0;

// Where the folder part of a path ends (0: no folder part).
std::size_t folder_length(const std::string& path) {
    const std::size_t last = path.find_last_of('/');
    return last == std::string::npos ? 0 : last + 1;
}

EntryKind kind_of_mode(mode_t mode) {
    if (S_ISREG(mode)) return EntryKind::Regular;
    if (S_ISDIR(mode)) return EntryKind::Folder;
    if (S_ISLNK(mode)) return EntryKind::Link;
    if (S_ISFIFO(mode)) return EntryKind::Fifo;
    if (S_ISCHR(mode) || S_ISBLK(mode)) return EntryKind::Device;
    if (S_ISSOCK(mode)) return EntryKind::Socket;
    return EntryKind::Other;
}

bool write_all(int fd, const std::uint8_t* data, std::size_t length) {
    while (length > 0) {
        const ssize_t n = write(fd, data, length);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            if (n == 0) errno = EIO;
            return false;
        }
        data += n;
        length -= static_cast<std::size_t>(n);
    }
    return true;
}

mode_t mode_for(FileAccess access) { return access == FileAccess::OwnerOnly ? 0600 : 0666; }

// What link() says on a file system without hard links (FAT, exFAT, some
// network shares), rather than about this link.
bool no_hard_links(int error) {
    return error == EPERM || error == ENOTSUP || error == EOPNOTSUPP || error == EMLINK;
}

// 0, or why `from` could not take the name `to` without replacing anything.
int rename_no_replace(const char* from, const char* to) {
#ifdef SYS_renameat2
    if (syscall(SYS_renameat2, AT_FDCWD, from, AT_FDCWD, to, RENAME_NO_REPLACE) == 0) return 0;
    return errno;
#else
    static_cast<void>(from);
    static_cast<void>(to);
    return ENOSYS;
#endif
}

// A new file under `target` where link() cannot make one: the complete
// temporary file renamed without replacing, or, where no rename can
// promise that, the content written again into a file created exclusively.
// Either way an entry that appeared meanwhile is left alone.
bool place_without_link(const std::string& temp, const std::string& target,
                        const std::uint8_t* data, std::size_t length, FileAccess access,
                        bool& exists, std::string& reason) {
    const int rename_error = rename_no_replace(temp.c_str(), target.c_str());
    if (rename_error == 0) return true;
    unlink(temp.c_str());
    if (rename_error != EINVAL && rename_error != ENOSYS && rename_error != ENOTSUP &&
        rename_error != EOPNOTSUPP) {
        exists = rename_error == EEXIST;
        reason = std::strerror(rename_error);
        return false;
    }
    const int fd = open(target.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                        mode_for(access));
    if (fd < 0) {
        exists = errno == EEXIST;
        reason = std::strerror(errno);
        return false;
    }
    bool ok = write_all(fd, data, length) && (fsync(fd) == 0 || errno == EINVAL);
    int error = errno;
    if (close(fd) != 0 && ok) {
        ok = false;
        error = errno;
    }
    if (!ok) {
        // The file is this run's own, and half written: it must not stay.
        unlink(target.c_str());
        reason = std::strerror(error);
        return false;
    }
    return true;
}

}  // namespace

std::vector<std::string> program_arguments(int argc, char** argv) {
    return std::vector<std::string>(argv + (argc > 0 ? 1 : 0), argv + argc);
}

void write_text(std::FILE* stream, const std::string& text) {
    std::fwrite(text.data(), 1, text.size(), stream);
}

bool inspect_entry(const std::string& path, Entry& entry, std::string& reason) {
    entry = Entry();
    // The entry itself (a link as a link) opened as a path only, then asked:
    // the release's Linux programs, built for glibc 2.17, get stat calls
    // compiled in whose failures leave errno unset, and "missing" must be
    // told apart from "cannot be looked at". open() reports it reliably.
    const int fd = open(path.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) {
        if (errno == ENOENT) return true;
        reason = std::strerror(errno);
        return false;
    }
    struct stat st;
    const bool known = fstat(fd, &st) == 0;
    close(fd);
    if (!known) {
        reason = "its type cannot be read";
        return false;
    }
    entry.kind = kind_of_mode(st.st_mode);
    entry.permissions = static_cast<unsigned>(st.st_mode & 07777);
    entry.owner = st.st_uid;
    entry.group = st.st_gid;
    return true;
}

bool open_input(const std::string& path, Input& input, std::string& reason) {
    input = Input();
    struct stat st;
    // A socket cannot be opened at all: name it rather than report ENXIO.
    if (stat(path.c_str(), &st) == 0 && S_ISSOCK(st.st_mode)) {
        input.kind = EntryKind::Socket;
        return true;
    }
    // O_NONBLOCK: opening a FIFO must not wait for a writer.
    const int fd = open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) {
        reason = std::strerror(errno);
        return false;
    }
    if (fstat(fd, &st) != 0) {
        reason = "its type cannot be read";  // errno may be unset, as above
        close(fd);
        return false;
    }
    // Reads wait for data as usual; a FIFO without a writer reads as empty.
    const int flags = fcntl(fd, F_GETFL);
    if (flags != -1) fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
    input.handle = fd;
    input.kind = kind_of_mode(st.st_mode);
    if (input.kind == EntryKind::Regular) input.size = static_cast<std::uint64_t>(st.st_size);
    return true;
}

long read_input(Input& input, std::uint8_t* buffer, std::size_t length, std::string& reason) {
    for (;;) {
        const ssize_t n = read(static_cast<int>(input.handle), buffer, length);
        if (n >= 0) return static_cast<long>(n);
        if (errno == EINTR) continue;
        reason = std::strerror(errno);
        return -1;
    }
}

void close_input(Input& input) {
    if (input.handle != -1) close(static_cast<int>(input.handle));
    input.handle = -1;
}

bool readable_by_others(const Input& input, std::string& how) {
    struct stat st;
    if (input.handle == -1 || fstat(static_cast<int>(input.handle), &st) != 0) return false;
    const bool group = (st.st_mode & S_IRGRP) != 0, others = (st.st_mode & S_IROTH) != 0;
    if (!group && !others) return false;
    char mode[8];
    std::snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(st.st_mode & 07777));
    const char* who = group && others ? "its group and everyone else"
                      : group           ? "its group"
                                        : "everyone else";
    how = std::string(who) + " may read it (mode " + mode + ")";
    return true;
}

bool remove_entry(const std::string& path, std::string& reason) {
    if (unlink(path.c_str()) == 0) return true;
    reason = std::strerror(errno);
    return false;
}

bool put_file(const std::string& target, const Entry& old, const std::uint8_t* data,
              std::size_t length, bool& exists, std::string& reason, FileAccess access) {
    exists = false;
    const std::size_t folder = folder_length(target);
    std::string temp;
    int fd = -1;
    for (int attempt = 0; attempt < TEMP_ATTEMPTS && fd < 0; ++attempt) {
        temp = target.substr(0, folder) + "." + target.substr(folder) + ".tmp-" +
               std::to_string(getpid()) + "-" + std::to_string(attempt);
        fd = open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                  mode_for(access));
        if (fd < 0 && errno != EEXIST) break;
    }
    if (fd < 0) {
        reason = std::strerror(errno);
        return false;
    }
    bool ok = write_all(fd, data, length);
    if (ok && old.kind == EntryKind::Regular) {
        // The replacement is the same file to everyone who could use it:
        // owner first (changing it clears set-id bits), then the mode.
        // Only root may give a file away; anyone else keeps it as theirs.
        if (fchown(fd, old.owner, old.group) != 0) errno = 0;
        ok = fchmod(fd, old.permissions) == 0;
    }
    if (ok) ok = fsync(fd) == 0 || errno == EINVAL;
    const int write_error = errno;
    if (close(fd) != 0 && ok) {
        ok = false;
        reason = std::strerror(errno);
    } else if (!ok) {
        reason = std::strerror(write_error);
    }
    if (!ok) {
        unlink(temp.c_str());
        return false;
    }
    if (old.kind == EntryKind::Missing) {
        // link() never replaces an entry that appeared meanwhile, and
        // neither does what stands in for it where there are no hard links.
        if (link(temp.c_str(), target.c_str()) == 0) {
            unlink(temp.c_str());
            return true;
        }
        const int link_error = errno;
        if (no_hard_links(link_error)) {
            return place_without_link(temp, target, data, length, access, exists, reason);
        }
        unlink(temp.c_str());
        exists = link_error == EEXIST;
        reason = std::strerror(link_error);
        return false;
    }
    if (rename(temp.c_str(), target.c_str()) != 0) {
        reason = std::strerror(errno);
        unlink(temp.c_str());
        return false;
    }
    return true;
}
