// The operating system's services for pelstation's batch: one child process
// per device with a pipe each way, the requests to stop (Ctrl+C, SIGTERM,
// SIGQUIT, SIGHUP; on Windows the console's events), the terminal the batch question is asked on, the clock, the report
// file and the transcripts. One file per system: station_os_posix.cpp, station_os_win32.cpp.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>

inline constexpr int MAX_DEVICES = 32;

// Catches the requests to stop; call first.
void os_init();
// How many requests to stop have come (Ctrl+C, Ctrl+\, SIGTERM, SIGHUP, a
// closed console window...); 0 while none has.
int os_stop_count();
inline bool os_stop_requested() { return os_stop_count() != 0; }

// One child process, as os_spawn gives it; valid until os_finish.
struct StationChild;

// Starts this program again as a child with `args` (nullptr-terminated,
// without the program's name), its standard input and output pipes of ours,
// its error stream ours. nullptr when the program could not be started.
StationChild* os_spawn(const char* const* args);
// Ends `child` by force, at once.
void os_kill(StationChild* child);
// What `child` has written: the count of bytes, 0 when nothing is waiting
// now, -1 at the end of its output.
int os_read(StationChild* child, char* buffer, int size);
// One byte to `child`'s standard input; false when it is gone.
bool os_send(StationChild* child, char byte);
// How a child ended: its exit status, or the signal that ended it (-1 for
// the one that does not apply).
struct ChildEnd {
    int exit_status;
    int signal;
};
// Waits for `child` to end and tells how it did; the handle goes with it.
ChildEnd os_finish(StationChild* child);
// Returns when one of the `count` children (nullptr for none) has output or
// has ended, a stop is requested, or `ms` have passed.
void os_wait(StationChild* const* children, int count, uint32_t ms);

// Whether there is a terminal to ask the batch question on.
bool os_terminal();
// Whether the error stream, where the progress goes, is a terminal.
bool os_progress_on_terminal();
// Asks on the terminal; true for y or Y, false for anything else or a stop.
bool os_ask_yes(const char* question);

// Monotonic milliseconds, and the time of day in UTC as ISO 8601.
uint64_t os_now_ms();
void os_utc_time(char* text, size_t size);
// This process's id, and the computer's name ("" when it cannot be told).
unsigned long os_process_id();
void os_host_name(char* text, size_t size);

// Opens (creating it if need be) the report file at `path` for appending;
// false with the system's reason in `why` when it cannot. A report that is a
// symbolic link (a reparse point on Windows) is refused, never followed: in a
// folder others can write to, it may lead anywhere.
bool os_report_open(const char* path, char* why, size_t size);
// Appends `line` to the report and has it stored, so that a line is there
// whole or not at all: a short write is taken back. False when the line is
// not there.
bool os_report_append(const char* line);

// Opens (creating it if need be) the transcript file at `path` for
// appending, without following a link in its place and only when it is a
// regular file; nullptr when it cannot.
std::FILE* os_log_open(const char* path);
// Whether files can be made in folder `dir`: a file of this process's own,
// made new (never one that is there already, nor through a link) and
// removed again.
bool os_folder_writable(const char* dir);
