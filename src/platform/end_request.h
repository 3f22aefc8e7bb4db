// The requests to end the process, caught by one handler shared by the
// console program's console, pelstation's batch and its children, so that
// every front end ends alike. On POSIX (end_request_posix.cpp): SIGTERM,
// SIGHUP, SIGINT and SIGQUIT, each caught unless it was ignored when the
// program started (nohup, trap '' HUP keep their meaning). On Windows
// (end_request_win32.cpp, end_request_win32.h): the console's control events.
#pragma once

// On Windows, the console's close, logoff and shutdown events end the
// process as soon as their handler returns: the handler holds it back this
// long, while the run finishes its block and ends the process itself
// (Windows' own limit is shorter).
inline constexpr unsigned long END_EVENT_HOLD_MS = 10000;

// Catches the requests; call once, before anything waits.
void end_requests_catch();
// How many requests have come so far.
int end_requests_seen();
// Readable after each request, so that a poll that has just looked at the
// count still wakes up; -1 when there is none. end_requests_drain empties it.
int end_request_wake_fd();
void end_requests_drain();

// POSIX: whether `sig` was ignored when the program started (before any handler of
// its own was installed for it).
bool signal_ignored_at_start(int sig);
