// libftd2xx.so, the vendor's Linux build of D2XX, through the dynamic
// loader's normal search: the system's folders and what the person running
// the program names (LD_LIBRARY_PATH), never the program's own folder, so a
// build with keys needs nothing more.
#include <dlfcn.h>

#include "platform/dynlib.h"

void* dynlib_open_d2xx(bool) { return dlopen("libftd2xx.so", RTLD_NOW | RTLD_LOCAL); }

void* dynlib_symbol(void* library, const char* name) { return dlsym(library, name); }
