// pelstation's system services on POSIX: fork and exec of this program,
// pipes, poll, the requests to end as the console program takes them
// (platform/end_request.h), /dev/tty for the batch question.
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <initializer_list>
#include <poll.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include "platform/end_request.h"
#include "station_os.h"

struct StationChild {
    pid_t pid = -1;
    int to_child = -1;    // its standard input
    int from_child = -1;  // its standard output
    bool used = false;
};

namespace {

StationChild children[MAX_DEVICES];

// A free handle, or nullptr when MAX_DEVICES children run.
StationChild* free_child() {
    for (StationChild& c : children) {
        if (!c.used) return &c;
    }
    return nullptr;
}
int report_fd = -1;

// A pipe whose ends go with exec (the children get theirs through dup2).
bool make_pipe(int ends[2]) {
    if (pipe(ends) != 0) return false;
    for (int i = 0; i < 2; ++i) fcntl(ends[i], F_SETFD, FD_CLOEXEC);
    return true;
}

}  // namespace

void os_init() {
    end_requests_catch();
    // A child that has gone must not end the batch through its pipe.
    std::signal(SIGPIPE, SIG_IGN);
}

int os_stop_count() { return end_requests_seen(); }

StationChild* os_spawn(const char* const* args) {
    StationChild* child = free_child();
    if (child == nullptr) return nullptr;
    char self[4096];
    const ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
    if (n <= 0) return nullptr;
    self[n] = '\0';
    // `started` tells whether exec worked: its write end goes with exec, and
    // a child that could not exec writes its errno there.
    int in[2], out[2], started[2];
    if (!make_pipe(in)) return nullptr;
    if (!make_pipe(out)) {
        close(in[0]);
        close(in[1]);
        return nullptr;
    }
    if (!make_pipe(started)) {
        for (int fd : {in[0], in[1], out[0], out[1]}) close(fd);
        return nullptr;
    }
    const char* argv[16];
    int argc = 0;
    argv[argc++] = self;
    for (int i = 0; args[i] != nullptr && argc < 15; ++i) argv[argc++] = args[i];
    argv[argc] = nullptr;
    const pid_t pid = fork();
    if (pid == 0) {
        dup2(in[0], STDIN_FILENO);
        dup2(out[1], STDOUT_FILENO);
        // The requests to end are the child's own again, except those
        // ignored from the start, which exec keeps ignored.
        execv(self, const_cast<char* const*>(argv));
        const int error = errno;
        if (write(started[1], &error, sizeof error) < 0) {
            // The parent sees no byte and takes the child for started; its
            // exit status 127 still says otherwise.
        }
        _exit(127);
    }
    close(in[0]);
    close(out[1]);
    close(started[1]);
    int exec_error = 0;
    while (pid > 0 && read(started[0], &exec_error, sizeof exec_error) < 0 && errno == EINTR) {
    }
    close(started[0]);
    if (pid > 0 && exec_error != 0) {
        while (waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
        }
    }
    if (pid < 0 || exec_error != 0) {
        close(in[1]);
        close(out[0]);
        return nullptr;
    }
    fcntl(out[0], F_SETFL, fcntl(out[0], F_GETFL) | O_NONBLOCK);
    *child = StationChild{pid, in[1], out[0], true};
    return child;
}

int os_read(StationChild* child, char* buffer, int size) {
    StationChild& c = *child;
    if (c.from_child < 0) return -1;
    for (;;) {
        const ssize_t got = read(c.from_child, buffer, static_cast<size_t>(size));
        if (got > 0) return static_cast<int>(got);
        if (got < 0 && errno == EINTR) continue;
        if (got < 0 && errno == EAGAIN) return 0;
        close(c.from_child);
        c.from_child = -1;
        return -1;
    }
}

bool os_send(StationChild* child, char byte) {
    StationChild& c = *child;
    return c.to_child >= 0 && write(c.to_child, &byte, 1) == 1;
}

void os_kill(StationChild* child) {
    if (child->pid > 0) kill(child->pid, SIGKILL);
}

ChildEnd os_finish(StationChild* child) {
    StationChild& c = *child;
    if (c.to_child >= 0) close(c.to_child);
    if (c.from_child >= 0) close(c.from_child);
    c.to_child = c.from_child = -1;
    int status = 0;
    while (waitpid(c.pid, &status, 0) < 0 && errno == EINTR) {
    }
    c = StationChild{};
    if (WIFSIGNALED(status)) return ChildEnd{-1, WTERMSIG(status)};
    return ChildEnd{WEXITSTATUS(status), -1};
}

void os_wait(StationChild* const* waited, int count, uint32_t ms) {
    pollfd fds[MAX_DEVICES + 1];
    int n = 0;
    for (int i = 0; i < count && n < MAX_DEVICES; ++i) {
        if (waited[i] != nullptr && waited[i]->from_child >= 0) {
            fds[n++] = pollfd{waited[i]->from_child, POLLIN, 0};
        }
    }
    const int wake_fd = end_request_wake_fd();
    if (wake_fd >= 0) fds[n++] = pollfd{wake_fd, POLLIN, 0};
    poll(fds, static_cast<nfds_t>(n), static_cast<int>(ms));
    // Taken, so that the next wait waits again.
    end_requests_drain();
}

bool os_terminal() {
    const int fd = open("/dev/tty", O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) return false;
    const bool terminal = isatty(fd) == 1;
    close(fd);
    return terminal;
}

bool os_progress_on_terminal() { return isatty(STDERR_FILENO) == 1; }

bool os_ask_yes(const char* question) {
    const int fd = open("/dev/tty", O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) return false;
    bool yes = false;
    if (write(fd, question, std::strlen(question)) >= 0) {
        // One line, as typed: the answer is its first letter.
        char line[64];
        const ssize_t got = os_stop_requested() ? -1 : read(fd, line, sizeof line);
        yes = !os_stop_requested() && got > 0 && (line[0] == 'y' || line[0] == 'Y');
    }
    close(fd);
    return yes;
}

uint64_t os_now_ms() {
    timespec t{};
    clock_gettime(CLOCK_MONOTONIC, &t);
    return static_cast<uint64_t>(t.tv_sec) * 1000 + static_cast<uint64_t>(t.tv_nsec) / 1000000;
}

void os_utc_time(char* text, size_t size) {
    const time_t now = time(nullptr);
    tm utc{};
    gmtime_r(&now, &utc);
    strftime(text, size, "%Y-%m-%dT%H:%M:%SZ", &utc);
}

unsigned long os_process_id() { return static_cast<unsigned long>(getpid()); }

void os_host_name(char* text, size_t size) {
    if (size == 0) return;
    if (gethostname(text, size) != 0) text[0] = '\0';
    text[size - 1] = '\0';
}

bool os_report_open(const char* path, char* why, size_t size) {
    report_fd = open(path, O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0644);
    if (report_fd < 0) {
        struct stat link{};
        if (errno == ELOOP && lstat(path, &link) == 0 && S_ISLNK(link.st_mode)) {
            std::snprintf(why, size, "it is a symbolic link, which pelstation does not follow; "
                                     "name the file itself");
        } else {
            std::snprintf(why, size, "%s", std::strerror(errno));
        }
        return false;
    }
    return true;
}

bool os_report_append(const char* line) {
    if (report_fd < 0) return false;
    // Where the line begins: a part of it written (the disk filled up, a
    // size limit) is cut off again, so that the next line starts on a line
    // of its own. A device such as /dev/full has no size to go back to.
    struct stat before{};
    const bool sized = fstat(report_fd, &before) == 0 && S_ISREG(before.st_mode);
    const size_t length = std::strlen(line);
    size_t done = 0;
    while (done < length) {
        const ssize_t n = write(report_fd, line + done, length - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        done += static_cast<size_t>(n);
    }
    // A pipe or a terminal has nothing to sync (EINVAL).
    if (done == length && (fsync(report_fd) == 0 || errno == EINVAL)) return true;
    if (done > 0 && sized && ftruncate(report_fd, before.st_size) != 0) {
        // Nothing more can be done; the caller names the record as lost.
    }
    return false;
}

std::FILE* os_log_open(const char* path) {
    // Not blocking: a FIFO planted in its place is refused, not waited on.
    const int fd = open(path, O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC,
                        0644);
    if (fd < 0) return nullptr;
    struct stat file{};
    if (fstat(fd, &file) != 0 || !S_ISREG(file.st_mode) ||
        fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) & ~O_NONBLOCK) != 0) {
        close(fd);
        return nullptr;
    }
    std::FILE* log = fdopen(fd, "ab");
    if (log == nullptr) close(fd);
    return log;
}

bool os_folder_writable(const char* dir) {
    static char probe[32768 + 64];
    // A name taken already (a file or a link left there by anyone) is never
    // opened: the next one is tried.
    for (unsigned attempt = 0; attempt < 16; ++attempt) {
        std::snprintf(probe, sizeof probe, "%s/.pelstation-%lu-%u.probe", dir,
                      static_cast<unsigned long>(getpid()), attempt);
        const int fd = open(probe, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
        if (fd >= 0) {
            close(fd);
            unlink(probe);
            return true;
        }
        if (errno != EEXIST) return false;
    }
    return false;
}
