// Finding the vendor's D2XX library at run time, by its plain name.
#pragma once

// The library handle, or nullptr when it cannot be loaded. With
// `system_folder_only` (a program that checks the maker's signature), only
// the one the system's own folder holds: the program's folder may be the
// update file's, which whoever hands over the file fills.
void* dynlib_open_d2xx(bool system_folder_only);
// The named entry point, or nullptr.
void* dynlib_symbol(void* library, const char* name);
