// Which adapter the link's open reaches. Without a choice it is the first the
// system offers, as the technician's updater has always done; a front end
// that drives one device among several names it by serial number once,
// before the run, and every open of the run then reaches that adapter or
// none. The providers also note how they reached it, for the front end's
// record.
#pragma once

#include <cstddef>

// Serial numbers are at most 15 characters, as the adapters store them.
inline constexpr size_t SERIAL_CAPACITY = 16;

// Chooses the adapter by serial number; false when the serial is empty or too
// long. Called once, before the first open.
bool adapter_choose_serial(const char* serial);
// The chosen serial number, or nullptr when none was chosen.
const char* adapter_chosen_serial();

// Set by the provider whose open succeeded: "D2XX" for the vendor's library,
// the tty's node for the system's driver. Empty before any open.
void adapter_note_path(const char* path);
const char* adapter_opened_path();
