// pelupdate's run tells no one: its console text is all it shows.
#include "platform/run_events.h"

bool run_file_loaded() { return true; }
void run_versions_known() {}
void run_erase_begun() {}
void run_erase_done() {}
void run_block_accepted(uint32_t, uint32_t) {}
void run_block_refused(uint32_t, uint32_t) {}
