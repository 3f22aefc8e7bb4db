// Names that come from outside the program (an adapter's serial number and
// description, read from its EEPROM, which anyone can reprogram) made safe
// for where they go: a file name, a terminal. The records keep them as read.
#pragma once

#include <cstddef>

// `text` as part of a file name: letters A-Z and a-z, digits, '-' and '_'
// kept, every other byte written %XX (two upper-case hex digits), so that no
// name leaves its folder, hides itself or holds a byte a file system refuses.
// Cut short at a whole escape when `out` is too small.
void file_name_text(const char* text, char* out, size_t size);

// `text` for a terminal: printable ASCII kept, a backslash written "\\",
// every other byte (control characters, ESC, DEL, bytes past ASCII) written
// \xHH, so that nothing it holds moves the cursor, recolours or retitles the
// terminal. The text lives until the fourth call after.
const char* terminal_text(const char* text);
