// The requests to end the process on Windows: the console's control events,
// caught by one handler for every front end (pelupdate, pelstation and its
// children). Ctrl+C and Ctrl+Break are counted as breaks; closing the
// window, logging off and shutting down as closes, after which Windows ends
// the process as soon as the handler returns, so the handler holds it back
// while the run finishes its block and ends the process itself.
#define WIN32_LEAN_AND_MEAN
#include <windows.h>

#include "platform/end_request.h"
#include "platform/end_request_win32.h"

namespace {

volatile LONG breaks = 0;
volatile LONG closes = 0;
HANDLE break_event = nullptr;  // auto-reset: wakes one wait per break
HANDLE close_event = nullptr;  // manual reset: stays set once a close came

BOOL WINAPI on_console_event(DWORD event) {
    switch (event) {
        // With processed input off (pelupdate), Ctrl+C is input; it still
        // comes as an event where the console host turns it into one (Wine
        // does).
        case CTRL_C_EVENT:
        case CTRL_BREAK_EVENT:
            InterlockedIncrement(&breaks);
            if (break_event != nullptr) SetEvent(break_event);
            return TRUE;
        case CTRL_CLOSE_EVENT:
        case CTRL_LOGOFF_EVENT:
        case CTRL_SHUTDOWN_EVENT:
            InterlockedIncrement(&closes);
            if (close_event != nullptr) SetEvent(close_event);
            Sleep(END_EVENT_HOLD_MS);
            return TRUE;
        default:
            return FALSE;
    }
}

}  // namespace

void end_requests_catch() {
    if (close_event != nullptr) return;
    close_event = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    break_event = CreateEventW(nullptr, FALSE, FALSE, nullptr);
    SetConsoleCtrlHandler(on_console_event, TRUE);
}

int end_requests_seen() { return static_cast<int>(breaks + closes); }

// Windows' waits take the events below, not a descriptor.
int end_request_wake_fd() { return -1; }

void end_requests_drain() {}

int end_request_breaks_seen() { return static_cast<int>(breaks); }

int end_request_closes_seen() { return static_cast<int>(closes); }

void* end_request_break_event() { return break_event; }

void* end_request_close_event() { return close_event; }
