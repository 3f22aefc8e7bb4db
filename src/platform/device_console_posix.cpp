// The child's console on POSIX: standard input is the parent's pipe. A stop
// byte, the pipe's end (the parent has gone) and SIGTERM, SIGINT or SIGHUP
// (Ctrl+C on the terminal reaches the whole batch) all make the key reader
// say no answer can come and the key test say a key is waiting, so the run
// ends after its current block with the link closed.
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <initializer_list>
#include <poll.h>
#include <unistd.h>

#include "platform/device_console.h"
#include "platform/console.h"

namespace {

volatile sig_atomic_t stop = 0;
uint32_t key_tests = 0;

void on_end_request(int) { stop = 1; }

// Takes what the parent sent, waiting up to `ms` (-1: until something
// comes). Gives the byte, or -1 for nothing yet; a stop or the pipe's end
// sets the stop.
int take_byte(int ms) {
    if (stop) return -1;
    pollfd in{STDIN_FILENO, POLLIN, 0};
    const int ready = poll(&in, 1, ms);
    if (ready <= 0 || stop) return -1;
    unsigned char byte = 0;
    const ssize_t got = read(STDIN_FILENO, &byte, 1);
    if (got < 0 && errno == EINTR) return -1;
    if (got != 1 || byte == STOP) {
        stop = 1;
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
    struct sigaction action{};
    action.sa_handler = on_end_request;
    sigemptyset(&action.sa_mask);
    for (int sig : {SIGTERM, SIGINT, SIGHUP}) sigaction(sig, &action, nullptr);
    std::signal(SIGPIPE, SIG_IGN);
}

int console_getch() {
    device_prompt_reached();
    for (;;) {
        if (stop) return KEY_UNAVAILABLE;
        const int byte = take_byte(200);
        if (byte >= 0) return byte;
    }
}

bool console_kbhit() {
    ++key_tests;
    if (!stop) take_byte(0);
    return stop != 0;
}

ConsoleWindow console_window() { return ConsoleWindow{false, false, false, false}; }

void console_wait_key() {}

uint32_t device_key_tests() { return key_tests; }

bool device_stop_requested() { return stop != 0; }
