// Whether anyone can see the console on Windows: shared by the console
// program, which holds its window for a key only when it can be seen, and
// pelstation, which asks its batch question only where it can be seen.
#pragma once

// The process's console has a window, the program was not started hidden,
// and its window station is the interactive one.
bool console_seen();
