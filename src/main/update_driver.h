// The update driver: the four phases in their fixed order, and the one way
// every run ends.
#pragma once

#include <cstdint>

#include "update_outcome.h"

inline constexpr uint32_t CLOSING_PAUSE = 1000;  // ms after the closing message

// Shown after the pause, on a line of its own, when the console window would
// close with the program and take the closing message with it.
inline constexpr const char* CLOSE_PROMPT = "Press any key to close this window.";

const char* closing_message(UpdateOutcome outcome);

UpdateOutcome run_update();

// Closes the link if a device phase ran, prints the closing message, pauses
// and gives the exit status, always 0. In a console window of its own (a
// double-click) it then asks for a key before the window closes.
int finish_run(UpdateOutcome outcome);
