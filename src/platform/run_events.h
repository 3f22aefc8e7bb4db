// The moments of an update run that a front end may follow, told as they
// happen in the run's own terms (versions, erase, block n of N), never as the
// console text the run shows. A seam chosen where each program is linked,
// never brought along by the core's libraries: pelupdate, the page and the
// core's tests link pel_run_events (run_events_none.cpp, which tells no one);
// pelstation's child defines these itself (station_device.cpp) and tells its
// parent, and pel_run_events is not on its link line, so a definition it
// lacks is a link error rather than a silent one in its place. Its tests
// check that each moment reaches the parent.
#pragma once

#include <cstdint>

// The update file is loaded and its CRC holds. False refuses it as damaged
// before any device is touched (pelstation's child: the file changed since
// the batch checked it).
bool run_file_loaded();
// The bootloader's reply to the version query is in version_reply: the
// bootloader's and the installed main firmware's versions.
void run_versions_known();
// The answer was Y: the erase is about to begin, the firmware may be gone.
void run_erase_begun();
// The bootloader said the erase is done; the blocks come next.
void run_erase_done();
// The device took block `number` (1-based) of `count`.
void run_block_accepted(uint32_t number, uint32_t count);
// The device refused block `number` of `count`: it is sent again, unless
// the run has had too many refused.
void run_block_refused(uint32_t number, uint32_t count);
