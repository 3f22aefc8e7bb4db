// The console: the keyboard, read directly and never through standard input,
// the buffering of standard output, and the window the program shows in.
#pragma once

// What console_getch gives when the keyboard cannot be read at all.
inline constexpr int KEY_UNAVAILABLE = -1;

// Unbuffered standard output on a console, fully buffered otherwise. Call
// before anything is printed.
void output_init();

// Takes hold of the keyboard for the whole run (on POSIX: the controlling
// terminal in non-canonical mode without echo or signal keys; on Windows:
// the console without processed input), catches the requests to end the
// process, and arranges for the saved settings to come back, with pending
// keys discarded, on every way out.
void console_open();

// Waits for one key press and returns its code, without echo and without
// Enter; Ctrl+C arrives as 3. KEY_UNAVAILABLE when there is no keyboard or
// the process has been asked to end: no answer can come.
int console_getch();

// True when a key press is waiting, or the process has been asked to end;
// never waits and never takes the key.
bool console_kbhit();

// What the program can tell about the console window it shows in.
struct ConsoleWindow {
    // No other process is attached to the console: the window was made for
    // this program (a double-click in Explorer) and closes when it exits.
    // Never so on POSIX, where a terminal outlives the program.
    bool own_window;
    bool input_is_console;   // standard input reads from it
    bool output_is_console;  // standard output writes to it
    // A person can see it: there is a window, shown (not hidden by whatever
    // started the program, as a launcher or a scheduled task may), on a
    // desktop someone looks at. On POSIX: there is a terminal.
    bool visible;
};

ConsoleWindow console_window();

// Drops the keys typed so far, then waits for one key press or a request to
// end the process (closing the window included), whichever comes first.
// Returns at once when there is no keyboard.
void console_wait_key();
