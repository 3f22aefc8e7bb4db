// Scripted key presses in place of the console keyboard. A key becomes
// waiting when the virtual clock reaches its time; getch with nothing waiting
// moves the clock on to the next scripted key, and with nothing scripted at
// all reports the keyboard as unreadable, so no test can hang at a prompt.
#pragma once

#include <cstdint>

#include "platform/console.h"

namespace keys {

void reset();
void press(int code);                      // waiting from now on
void press_at(uint32_t tick, int code);    // waiting once the clock reads tick
void set_keyboard_missing();               // getch fails, kbhit is false
int getch_calls();
int kbhit_calls();
int waiting();                             // presses not taken by getch

// The console window as console_window reports it (default: shared, with
// standard input and output on it). wait_key drops the presses already
// waiting and takes the next scripted one, or returns at once without one.
void set_window(ConsoleWindow window);
int wait_key_calls();
uint32_t wait_key_start();                 // the clock when the last wait began
int waiting_at_wait_start();               // presses waiting, untaken, when it began

}  // namespace keys
