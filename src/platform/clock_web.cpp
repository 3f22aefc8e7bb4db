// Tick counter and sleep in the browser: the page's monotonic clock cut to
// 32 bits of milliseconds, and a pause that lets the page run meanwhile.
#include "platform/clock.h"
#include "platform/page_import.h"

PAGE_IMPORT("tick_count") uint32_t page_tick_count();
PAGE_IMPORT("sleep_ms") void page_sleep_ms(uint32_t ms);

uint32_t tick_count() { return page_tick_count(); }

void sleep_ms(uint32_t ms) { page_sleep_ms(ms); }
