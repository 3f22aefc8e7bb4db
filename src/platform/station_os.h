// The operating system's services for pelstation's batch: one child process
// per device with a pipe each way, the requests to stop (Ctrl+C, SIGTERM),
// the terminal the batch question is asked on, the clock and the report
// file. One file per system: station_os_posix.cpp, station_os_win32.cpp.
#pragma once

#include <cstddef>
#include <cstdint>

inline constexpr int MAX_DEVICES = 32;

// Catches the requests to stop; call first.
void os_init();
// Ctrl+C, SIGTERM, SIGHUP or a closed console window has come.
bool os_stop_requested();

// Starts this program again as child `slot` with `args` (nullptr-terminated,
// without the program's name), its standard input and output pipes of ours,
// its error stream ours.
bool os_spawn(int slot, const char* const* args);
// What child `slot` has written: the count of bytes, 0 when nothing is
// waiting now, -1 at the end of its output.
int os_read(int slot, char* buffer, int size);
// One byte to child `slot`'s standard input; false when it is gone.
bool os_send(int slot, char byte);
// Waits for child `slot` to end and gives its exit status.
int os_finish(int slot);
// Returns when some child of the first `count` has output or has ended, a
// stop is requested, or `ms` have passed.
void os_wait(int count, uint32_t ms);

// Whether there is a terminal to ask the batch question on.
bool os_terminal();
// Asks on the terminal; true for y or Y, false for anything else or a stop.
bool os_ask_yes(const char* question);

// Monotonic milliseconds, and the time of day in UTC as ISO 8601.
uint64_t os_now_ms();
void os_utc_time(char* text, size_t size);

// Appends `line` to the file at `path` with one write, so that a line is
// there whole or not at all; false when it cannot.
bool os_append_line(const char* path, const char* line);
