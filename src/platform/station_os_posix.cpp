// pelstation's system services on POSIX: fork and exec of this program,
// pipes, poll, the stop signals, /dev/tty for the batch question.
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <initializer_list>
#include <poll.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include "platform/station_os.h"

namespace {

// A value of -1 marks a pid or pipe end that is not in use, which os_read, os_send and os_finish
// test before touching it.
struct Child {
    pid_t pid = -1;
    int to_child = -1;    // its standard input
    int from_child = -1;  // its standard output
};

Child children[MAX_DEVICES];
// Set by on_stop and never cleared, so once a stop comes every later wait and question ends at
// once.
volatile sig_atomic_t stop = 0;
int wake_pipe[2] = {-1, -1};  // written by the signal handler, wakes os_wait

// A pipe whose ends go with exec (the children get theirs through dup2).
bool make_pipe(int ends[2]) {
    if (pipe(ends) != 0) return false;
    for (int i = 0; i < 2; ++i) fcntl(ends[i], F_SETFD, FD_CLOEXEC);
    return true;
}

// Only a flag store and a write, both fit for a signal handler; errno is put back so the
// interrupted code sees its own.
void on_stop(int) {
    const int saved = errno;
    stop = 1;
    const char byte = 1;
    if (write(wake_pipe[1], &byte, 1) < 0) {
        // Full: a wake-up is pending already.
    }
    errno = saved;
}

}  // namespace

void os_init() {
    if (make_pipe(wake_pipe)) {
        for (int fd : wake_pipe) fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
    } else {
        wake_pipe[0] = wake_pipe[1] = -1;
    }
    struct sigaction action{};
    action.sa_handler = on_stop;
    sigemptyset(&action.sa_mask);
    // No SA_RESTART: a read of the answer on the terminal ends at once.
    for (int sig : {SIGTERM, SIGINT, SIGHUP}) sigaction(sig, &action, nullptr);
    // A child that has gone must not end the batch through its pipe.
    std::signal(SIGPIPE, SIG_IGN);
}

bool os_stop_requested() { return stop != 0; }

// The program runs itself again, found through /proc/self/exe; readlink adds no terminator, hence
// the one byte kept free.
bool os_spawn(int slot, const char* const* args) {
    char self[4096];
    const ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
    if (n <= 0) return false;
    self[n] = '\0';
    int in[2], out[2];
    if (!make_pipe(in)) return false;
    if (!make_pipe(out)) {
        close(in[0]);
        close(in[1]);
        return false;
    }
    const char* argv[16];
    int argc = 0;
    argv[argc++] = self;
    // argv holds the program's path, at most 14 of args and the closing nullptr.
    for (int i = 0; args[i] != nullptr && argc < 15; ++i) argv[argc++] = args[i];
    argv[argc] = nullptr;
    const pid_t pid = fork();
    // Only the dup2 copies outlive exec, since make_pipe marked the originals close-on-exec; _exit
    // leaves the parent's stdio buffers unflushed.
    if (pid == 0) {
        dup2(in[0], STDIN_FILENO);
        dup2(out[1], STDOUT_FILENO);
        execv(self, const_cast<char* const*>(argv));
        _exit(127);
    }
    // The parent must drop the child's ends, or its read end would never see the end of output
    // once the child is gone.
    close(in[0]);
    close(out[1]);
    if (pid < 0) {
        close(in[1]);
        close(out[0]);
        return false;
    }
    // Non-blocking, so os_read gives 0 instead of waiting when nothing is there.
    fcntl(out[0], F_SETFL, fcntl(out[0], F_GETFL) | O_NONBLOCK);
    children[slot] = Child{pid, in[1], out[0]};
    return true;
}

// The end of output or any error other than EINTR and EAGAIN closes the pipe, and every later call
// gives -1 at once.
int os_read(int slot, char* buffer, int size) {
    Child& c = children[slot];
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

bool os_send(int slot, char byte) {
    Child& c = children[slot];
    return c.to_child >= 0 && write(c.to_child, &byte, 1) == 1;
}

// Closing its standard input first lets a child reading it see the end; a child killed by SIGKILL
// (9) gives 128 + 9 = 137.
int os_finish(int slot) {
    Child& c = children[slot];
    if (c.to_child >= 0) close(c.to_child);
    if (c.from_child >= 0) close(c.from_child);
    c.to_child = c.from_child = -1;
    int status = 0;
    while (waitpid(c.pid, &status, 0) < 0 && errno == EINTR) {
    }
    c.pid = -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

// Each child still writing, plus the wake pipe, which a signal arriving after the stop check below
// still makes readable.
void os_wait(int count, uint32_t ms) {
    pollfd fds[MAX_DEVICES + 1];
    int n = 0;
    for (int i = 0; i < count; ++i) {
        if (children[i].from_child >= 0) fds[n++] = pollfd{children[i].from_child, POLLIN, 0};
    }
    if (wake_pipe[0] >= 0) fds[n++] = pollfd{wake_pipe[0], POLLIN, 0};
    if (stop) return;
    poll(fds, static_cast<nfds_t>(n), static_cast<int>(ms));
}

bool os_terminal() {
    const int fd = open("/dev/tty", O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) return false;
    const bool terminal = isatty(fd) == 1;
    close(fd);
    return terminal;
}

bool os_ask_yes(const char* question) {
    const int fd = open("/dev/tty", O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) return false;
    bool yes = false;
    if (write(fd, question, std::strlen(question)) >= 0) {
        // One line, as typed: the answer is its first letter.
        char line[64];
        // With no SA_RESTART, a stop during the read ends it with -1.
        const ssize_t got = stop ? -1 : read(fd, line, sizeof line);
        yes = !stop && got > 0 && (line[0] == 'y' || line[0] == 'Y');
    }
    close(fd);
    return yes;
}

uint64_t os_now_ms() {
    timespec t{};
    clock_gettime(CLOCK_MONOTONIC, &t);
    // For example 2 s and 500000000 ns give 2000 + 500 = 2500 ms.
    return static_cast<uint64_t>(t.tv_sec) * 1000 + static_cast<uint64_t>(t.tv_nsec) / 1000000;
}

void os_utc_time(char* text, size_t size) {
    const time_t now = time(nullptr);
    tm utc{};
    gmtime_r(&now, &utc);
    // The text takes 20 characters and a terminator, so size must be at least 21.
    strftime(text, size, "%Y-%m-%dT%H:%M:%SZ", &utc);
}

bool os_append_line(const char* path, const char* line) {
    // O_APPEND puts each write at the end even with other writers; fsync makes true mean the line
    // reached the disk.
    const int fd = open(path, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
    if (fd < 0) return false;
    const size_t length = std::strlen(line);
    const bool whole = write(fd, line, length) == static_cast<ssize_t>(length);
    const bool synced = fsync(fd) == 0;
    close(fd);
    return whole && synced;
}
