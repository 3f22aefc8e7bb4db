// The child's console on Windows: standard input is the parent's pipe. A stop
// byte, the pipe's end (the parent has gone) and a console event (Ctrl+C or
// Ctrl+Break reach every process of the console; closing it, logging off)
// all make the key reader say no answer can come and the key test say a key
// is waiting, so the run ends after its current block with the link closed.
#define WIN32_LEAN_AND_MEAN
#include <windows.h>

#include <cstdio>

#include "device_console.h"
#include "platform/console.h"
#include "platform/end_request.h"

namespace {

volatile LONG stop = 0;
bool prompt_given_up = false;
uint32_t key_tests = 0;

BOOL WINAPI on_console_event(DWORD event) {
    InterlockedExchange(&stop, 1);
    // A closed window, a logoff or a shutdown would end the process as soon
    // as this returns, in the middle of a block: held until the run has
    // ended after its block and ended the process itself.
    if (event == CTRL_CLOSE_EVENT || event == CTRL_LOGOFF_EVENT || event == CTRL_SHUTDOWN_EVENT) {
        Sleep(END_EVENT_HOLD_MS);
    }
    return TRUE;
}

// The byte the parent sent, or -1 for nothing waiting; a stop byte or the
// pipe's end sets the stop.
int take_byte() {
    if (stop) return -1;
    HANDLE in = GetStdHandle(STD_INPUT_HANDLE);
    DWORD waiting = 0;
    if (!PeekNamedPipe(in, nullptr, 0, nullptr, &waiting, nullptr)) {
        InterlockedExchange(&stop, 1);
        return -1;
    }
    if (waiting == 0) return -1;
    unsigned char byte = 0;
    DWORD got = 0;
    if (!ReadFile(in, &byte, 1, &got, nullptr) || got != 1 || byte == STOP) {
        InterlockedExchange(&stop, 1);
        return -1;
    }
    return byte;
}

}  // namespace

void output_init() {
    // The parent shows each line as it comes.
    std::setvbuf(stdout, nullptr, _IONBF, 0);
}

void console_open() { SetConsoleCtrlHandler(on_console_event, TRUE); }

int console_getch() {
    for (;;) {
        if (stop) {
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
    return stop != 0;
}

ConsoleWindow console_window() { return ConsoleWindow{false, false, false, false}; }

void console_wait_key() {}

uint32_t device_key_tests() { return key_tests; }

bool device_stop_requested() { return stop != 0; }

bool device_prompt_given_up() { return prompt_given_up; }
