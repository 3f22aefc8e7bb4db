// The child's console on Windows: standard input is the parent's pipe. A stop
// byte, the pipe's end (the parent has gone) and a request to end
// (platform/end_request.h: Ctrl+C or Ctrl+Break reach every process of the
// console; closing it, logging off, shutting down) all make the key reader say no answer can come and the key test say a key
// is waiting, so the run ends after its current block with the link closed.
#define WIN32_LEAN_AND_MEAN
#include <windows.h>

#include <cstdio>

#include "device_console.h"
#include "platform/console.h"
#include "platform/end_request.h"

namespace {

bool stop_byte = false;  // the parent's stop, or its pipe's end
bool prompt_given_up = false;
uint32_t key_tests = 0;

bool stopped() { return stop_byte || end_requests_seen() != 0; }

// The byte the parent sent, or -1 for nothing waiting; a stop byte or the
// pipe's end sets the stop.
int take_byte() {
    if (stopped()) return -1;
    HANDLE in = GetStdHandle(STD_INPUT_HANDLE);
    DWORD waiting = 0;
    if (!PeekNamedPipe(in, nullptr, 0, nullptr, &waiting, nullptr)) {
        stop_byte = true;
        return -1;
    }
    if (waiting == 0) return -1;
    unsigned char byte = 0;
    DWORD got = 0;
    if (!ReadFile(in, &byte, 1, &got, nullptr) || got != 1 || byte == STOP) {
        stop_byte = true;
        return -1;
    }
    return byte;
}

}  // namespace

void output_init() {
    // The parent shows each line as it comes.
    std::setvbuf(stdout, nullptr, _IONBF, 0);
}

void console_open() { end_requests_catch(); }

int console_getch() {
    for (;;) {
        if (stopped()) {
            prompt_given_up = true;
            return KEY_UNAVAILABLE;
        }
        const int byte = take_byte();
        if (byte >= 0) return byte;
        Sleep(20);
    }
}

bool console_kbhit() {
    ++key_tests;
    take_byte();
    return stopped();
}

ConsoleWindow console_window() { return ConsoleWindow{false, false, false, false}; }

void console_wait_key() {}

uint32_t device_key_tests() { return key_tests; }

bool device_stop_requested() { return stopped(); }

bool device_prompt_given_up() { return prompt_given_up; }
