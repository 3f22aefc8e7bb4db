// The update driver: the four phases in their fixed order, and the one way
// every run ends.
#pragma once

#include <cstdint>

#include "image/update_image.h"
#include "update_outcome.h"

inline constexpr uint32_t CLOSING_PAUSE = 1000;  // ms after the closing message

// Shown after the pause, on a line of its own, when the console window would
// close with the program and take the closing message with it.
inline constexpr const char* CLOSE_PROMPT = "Press any key to close this window.";

const char* closing_message(UpdateOutcome outcome);

// The update file is `image_path` (image_load): pelupdate's fixed name in the
// current directory, or the path a front end was given.
UpdateOutcome run_update(const char* image_path = IMAGE_FILE_NAME);

// Closes the link if a device phase ran: every run's end, whatever shows it.
void close_link_after(UpdateOutcome outcome);

// Closes the link (close_link_after), prints the closing message, pauses
// and gives the exit status, always 0. In a console window of its own (a
// double-click) it then asks for a key before the window closes.
int finish_run(UpdateOutcome outcome);
