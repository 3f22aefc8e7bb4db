// The child's console on POSIX: standard input is the parent's pipe. A stop
// byte, the pipe's end (the parent has gone) and a request to end the process
// (platform/end_request.h: Ctrl+C or Ctrl+\ on the terminal reach the whole
// batch; a hang-up ignored from the start stays ignored) all make the key
// reader say no answer can come and the key test say a key is waiting, so
// the run ends after its current block with the link closed.
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <poll.h>
#include <unistd.h>

#include "device_console.h"
#include "platform/console.h"
#include "platform/end_request.h"

namespace {

bool stop_byte = false;  // the parent's stop, or its pipe's end
bool prompt_given_up = false;
uint32_t key_tests = 0;

bool stopped() { return stop_byte || end_requests_seen() != 0; }

// Takes what the parent sent, waiting up to `ms`. Gives the byte, or -1 for
// nothing yet; a stop byte or the pipe's end sets the stop.
int take_byte(int ms) {
    if (stopped()) return -1;
    pollfd in[2] = {{STDIN_FILENO, POLLIN, 0}, {end_request_wake_fd(), POLLIN, 0}};
    const int ready = poll(in, in[1].fd >= 0 ? 2 : 1, ms);
    if (ready <= 0 || stopped() || in[0].revents == 0) return -1;
    unsigned char byte = 0;
    const ssize_t got = read(STDIN_FILENO, &byte, 1);
    if (got < 0 && errno == EINTR) return -1;
    if (got != 1 || byte == STOP) {
        stop_byte = true;
        return -1;
    }
    return byte;
}

}  // namespace

void output_init() {
    // The parent shows each line as it comes.
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
}

void console_open() {
    end_requests_catch();
    std::signal(SIGPIPE, SIG_IGN);
}

int console_getch() {
    for (;;) {
        if (stopped()) {
            prompt_given_up = true;
            return KEY_UNAVAILABLE;
        }
        const int byte = take_byte(-1);
        if (byte >= 0) return byte;
    }
}

bool console_kbhit() {
    ++key_tests;
    if (!stopped()) take_byte(0);
    return stopped();
}

ConsoleWindow console_window() { return ConsoleWindow{false, false, false, false}; }

void console_wait_key() {}

uint32_t device_key_tests() { return key_tests; }

bool device_stop_requested() { return stopped(); }

bool device_prompt_given_up() { return prompt_given_up; }
