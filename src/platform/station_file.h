// The update file pelstation reads: the one named on its command line, in
// place of the technician's fixed name in the current folder. Implements
// platform/file_read.h for the unchanged image loading, with the same rules:
// only ever a regular file, and never a wait on something that is not one.
#pragma once

void station_file_use(const char* path);
