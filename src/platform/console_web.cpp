// The console in the browser: the page is the window. Its output panel shows
// every byte the moment it is printed, and the keys typed in the page (or its
// answer and Stop buttons) queue up for the key reader and the key test.
#include <cstdio>

#include "platform/console.h"
#include "platform/page_import.h"

PAGE_IMPORT("getch") int page_getch();
PAGE_IMPORT("kbhit") int page_kbhit();

void output_init() {
    // The panel is a console: nothing held back, the closing message included.
    std::setvbuf(stdout, nullptr, _IONBF, 0);
}

void console_open() {
    // The page owns its keys; keys typed before the run were dropped by it.
}

int console_getch() { return page_getch(); }

bool console_kbhit() { return page_kbhit() != 0; }

ConsoleWindow console_window() {
    // The page stays open after the run, with its own "Run again".
    return ConsoleWindow{false, true, true, true};
}

void console_wait_key() {}
