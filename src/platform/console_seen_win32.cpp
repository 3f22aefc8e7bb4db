// Whether anyone can see the console (platform/console_seen.h).
#define WIN32_LEAN_AND_MEAN
#include <windows.h>

#include "platform/console_seen.h"

// Whether anyone can see the console: it has a window (a console made
// without one has none), the program was not started hidden (the window
// then never shows), and its window station is the interactive one (a
// scheduled task that runs whether or not someone is logged on has one of
// its own that no one sees). The window's own visibility is not asked: in a
// terminal such as Windows Terminal the console's window is a stand-in that
// is never shown.
bool console_seen() {
    if (GetConsoleWindow() == nullptr) return false;
    STARTUPINFOW start;
    GetStartupInfoW(&start);
    if ((start.dwFlags & STARTF_USESHOWWINDOW) != 0 && start.wShowWindow == SW_HIDE) return false;
    USEROBJECTFLAGS flags{};
    HWINSTA station = GetProcessWindowStation();
    if (station != nullptr &&
        GetUserObjectInformationW(station, UOI_FLAGS, &flags, sizeof flags, nullptr) &&
        (flags.dwFlags & WSF_VISIBLE) == 0) {
        return false;
    }
    return true;
}
