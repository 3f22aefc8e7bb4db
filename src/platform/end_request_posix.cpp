// The requests to end the process: a counter set by the handler and a
// non-blocking pipe that wakes whoever polls on it.
#include "platform/end_request.h"

#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <unistd.h>

namespace {

volatile sig_atomic_t seen = 0;
int wake_pipe[2] = {-1, -1};

const int END_SIGNALS[] = {SIGTERM, SIGHUP, SIGINT, SIGQUIT};

void on_end_request(int) {
    const int saved_errno = errno;
    seen = seen + 1;
    const char wake = 1;
    if (write(wake_pipe[1], &wake, 1) < 0) {
        // The pipe is full: a wake-up is already pending.
    }
    errno = saved_errno;
}

}  // namespace

bool signal_ignored_at_start(int sig) {
    struct sigaction current{};
    return sigaction(sig, nullptr, &current) == 0 && current.sa_handler == SIG_IGN;
}

void end_requests_catch() {
    if (wake_pipe[0] >= 0) return;
    if (pipe(wake_pipe) != 0) {
        wake_pipe[0] = wake_pipe[1] = -1;
        return;
    }
    for (int fd : wake_pipe) {
        fcntl(fd, F_SETFD, FD_CLOEXEC);
        fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
    }
    for (int sig : END_SIGNALS) {
        if (signal_ignored_at_start(sig)) continue;
        struct sigaction action{};
        action.sa_handler = on_end_request;
        sigemptyset(&action.sa_mask);
        // No SA_RESTART: a blocking read (a question on the terminal) ends at once.
        sigaction(sig, &action, nullptr);
    }
}

int end_requests_seen() { return seen; }

int end_request_wake_fd() { return wake_pipe[0]; }

void end_requests_drain() {
    char bytes[64];
    while (wake_pipe[0] >= 0 && read(wake_pipe[0], bytes, sizeof bytes) > 0) {
    }
}
