// The console on Windows: the C runtime's _getch and _kbhit read the console
// keyboard whatever standard input is. For the whole run the console's
// processed input is off, so Ctrl+C is a key press (code 3) like any other;
// Ctrl+Break, which still comes as a console event, counts as a key press
// too. Closing the window, logging off and shutting down are requests to end
// (platform/end_request.h, one handler for every front end): the key reader
// then says no answer can come and the key test says a key is waiting, while
// the handler holds the process back until the run has finished its block
// and closed the link (Windows ends the process about 5 s after the event
// anyway). The
// console is shared with the shell that started the program: its input mode
// comes back, and keys typed for the program are thrown away, on the way out.
// A console window made for the program alone (a double-click) closes when it
// exits; it can be told by being the console's only process.
#define WIN32_LEAN_AND_MEAN
#include <windows.h>

#include <conio.h>
#include <cstdio>
#include <cstdlib>
#include <io.h>

#include "platform/console.h"
#include "platform/console_seen.h"
#include "platform/end_request.h"
#include "platform/end_request_win32.h"

namespace {

HANDLE console_input = INVALID_HANDLE_VALUE;
DWORD saved_input_mode = 0;

// The breaks (Ctrl+C, Ctrl+Break) already taken as key presses; the requests
// themselves are counted by the one console-control handler
// (end_request_win32.cpp).
int breaks_taken = 0;

bool end_requested() { return end_request_closes_seen() != 0; }

// A break not taken yet: taken now.
bool take_break() {
    const int seen = end_request_breaks_seen();
    if (seen == breaks_taken) return false;
    breaks_taken = seen;
    return true;
}

// The only process in its console when it started: the window was made for
// the program (a double-click in Explorer).
bool alone_at_start = false;

bool alone_in_console() {
    // A shell, or whatever else started the program in its console, is one
    // more process on the list; a failed call (no console) gives 0.
    DWORD processes[2];
    return GetConsoleProcessList(processes, 2) == 1;
}

void restore_console() {
    if (console_input == INVALID_HANDLE_VALUE) return;
    FlushConsoleInputBuffer(console_input);
    SetConsoleMode(console_input, saved_input_mode);
}

void restore_at_exit() { restore_console(); }

bool modifier_key(WORD key) {
    switch (key) {
        case VK_SHIFT: case VK_CONTROL: case VK_MENU: case VK_LWIN: case VK_RWIN:
        case VK_CAPITAL: case VK_NUMLOCK: case VK_SCROLL:
            return true;
        default:
            return false;
    }
}

}  // namespace

void output_init() {
    static char buffer[BUFSIZ];
    if (_isatty(_fileno(stdout))) {
        std::setvbuf(stdout, nullptr, _IONBF, 0);
    } else {
        std::setvbuf(stdout, buffer, _IOFBF, sizeof buffer);
    }
}

void console_open() {
    alone_at_start = alone_in_console();
    end_requests_catch();

    // _getch has nothing to read without a console (a detached or service
    // process); find that out once instead of failing on every key.
    console_input = CreateFileW(L"CONIN$", GENERIC_READ | GENERIC_WRITE,
                                FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING, 0,
                                nullptr);
    if (console_input == INVALID_HANDLE_VALUE) return;
    // A handle that is no console input (a detached console host) has no
    // mode and delivers no keys: no keyboard, rather than a wait that spins.
    if (!GetConsoleMode(console_input, &saved_input_mode)) {
        CloseHandle(console_input);
        console_input = INVALID_HANDLE_VALUE;
        return;
    }
    std::atexit(restore_at_exit);
    SetConsoleMode(console_input, saved_input_mode & ~static_cast<DWORD>(ENABLE_PROCESSED_INPUT));
}

int console_getch() {
    for (;;) {
        if (end_requested()) return KEY_UNAVAILABLE;
        if (console_input == INVALID_HANDLE_VALUE) return KEY_UNAVAILABLE;
        HANDLE end_event = end_request_close_event();
        HANDLE waits[2] = {console_input, end_event};
        const DWORD count = end_event != nullptr ? 2 : 1;
        const DWORD woke = WaitForMultipleObjects(count, waits, FALSE, INFINITE);
        if (end_requested() || woke == WAIT_FAILED) return KEY_UNAVAILABLE;
        if (_kbhit() != 0) {
            const int key = _getch();
            // A Ctrl+Break before the answer was a key for the prompt.
            breaks_taken = end_request_breaks_seen();
            return key == EOF ? KEY_UNAVAILABLE : key;
        }
        // Input that no key read takes (key releases, Shift alone, mouse,
        // focus) keeps the wait awake: drop it. A key-down with a character
        // is never dropped, however it raced in.
        INPUT_RECORD record;
        DWORD got = 0;
        if (PeekConsoleInputW(console_input, &record, 1, &got) && got == 1) {
            const bool character = record.EventType == KEY_EVENT &&
                                   record.Event.KeyEvent.bKeyDown &&
                                   record.Event.KeyEvent.uChar.UnicodeChar != 0;
            if (!character) ReadConsoleInputW(console_input, &record, 1, &got);
        }
    }
}

bool console_kbhit() {
    if (end_requested() || take_break()) return true;
    return console_input != INVALID_HANDLE_VALUE && _kbhit() != 0;
}

ConsoleWindow console_window() {
    // Made for the program, or the program is the last one in it: either
    // way the window closes with it (once a tool that attached meanwhile,
    // to read the screen, say, has gone too).
    DWORD mode = 0;
    ConsoleWindow window;
    window.own_window = alone_at_start || alone_in_console();
    window.input_is_console = GetConsoleMode(GetStdHandle(STD_INPUT_HANDLE), &mode) != 0;
    window.output_is_console = GetConsoleMode(GetStdHandle(STD_OUTPUT_HANDLE), &mode) != 0;
    window.visible = console_seen();
    return window;
}

void console_wait_key() {
    if (console_input == INVALID_HANDLE_VALUE || end_requested()) return;
    // Keys typed during the run (the one that stopped programming is still
    // waiting) must not close the window before the outcome has been read.
    FlushConsoleInputBuffer(console_input);
    HANDLE end_event = end_request_close_event();
    HANDLE break_event = end_request_break_event();
    breaks_taken = end_request_breaks_seen();
    if (break_event != nullptr) ResetEvent(break_event);
    HANDLE waits[3] = {console_input, end_event, break_event};
    const DWORD count = end_event != nullptr && break_event != nullptr ? 3 : 1;
    for (;;) {
        const DWORD woke = WaitForMultipleObjects(count, waits, FALSE, INFINITE);
        // A close, logoff or shutdown event, or Ctrl+Break, which is a key
        // press here too.
        if (woke != WAIT_OBJECT_0 || end_requested()) return;
        // Any key but Shift, Ctrl, Alt and the lock keys held or let go
        // alone; every other record (releases, mouse, focus) is dropped, or
        // it would keep the wait awake.
        INPUT_RECORD record;
        DWORD got = 0;
        if (!ReadConsoleInputW(console_input, &record, 1, &got)) return;
        if (got == 1 && record.EventType == KEY_EVENT && record.Event.KeyEvent.bKeyDown &&
            !modifier_key(record.Event.KeyEvent.wVirtualKeyCode)) {
            return;
        }
    }
}
