// What Windows' console events add to the requests to end (end_request.h):
// the two kinds apart, and events to wait on. pelupdate takes a break
// (Ctrl+C, Ctrl+Break) as a key press and only a close (the window closed, a
// logoff, a shutdown) as the end; pelstation and its children take both as a
// stop.
#pragma once

int end_request_breaks_seen();
int end_request_closes_seen();
// Signalled at each break; auto-reset, so a wait takes it. nullptr before
// end_requests_catch.
void* end_request_break_event();
// Signalled at the first close and left set. nullptr before
// end_requests_catch.
void* end_request_close_event();
