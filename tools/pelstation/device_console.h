// The console of pelstation's child for one device: its keys, its answer to
// the prompt and its stop requests come from the parent through standard
// input, never from a keyboard, and its output goes to the parent through
// standard output. Implements platform/console.h for the unchanged phases;
// one file per system (device_console_posix.cpp, device_console_win32.cpp).
#pragma once

#include <cstdint>

// Bytes the parent sends.
inline constexpr char ANSWER_YES = 'Y';
inline constexpr char ANSWER_NO = 'N';
inline constexpr char STOP = 'S';

// How many times the programming asked for a waiting key: once after each
// block the device judged.
uint32_t device_key_tests();
// The parent asked for a stop, or went away, or a request to end came.
bool device_stop_requested();
// The prompt's answer never came because a stop did: the run was stopped,
// not declined.
bool device_prompt_given_up();
