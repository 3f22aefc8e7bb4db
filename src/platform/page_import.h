// The browser platform's way out of the module: functions the page provides,
// imported from its "page" module by name. Those that wait (a key, a pause,
// the port) suspend the module until the page's promise settles.
#pragma once

#define PAGE_IMPORT(name) extern "C" __attribute__((import_module("page"), import_name(name)))
