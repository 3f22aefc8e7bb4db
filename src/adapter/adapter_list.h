// Every FTDI adapter the machine offers, for a front end that lets its user
// choose among them: through the vendor's library and through the system's
// own driver.
#pragma once

#include <cstdint>

#include "adapter/adapter_choice.h"

struct AdapterEntry {
    char serial[SERIAL_CAPACITY];
    char description[64];
    char path[32];      // how it is reached: "D2XX", or the tty's node
    char location[32];  // where it is plugged in
    bool held;          // another program has it open
};

inline constexpr uint32_t ADAPTER_LIST_CAPACITY = 32;

// Fills `entries` and gives their number. The vendor's library resets and
// purges every adapter it lists, so it is asked only when no update holds an
// adapter; `vendor_busy` then says its adapters are missing from the list.
uint32_t adapter_list(AdapterEntry* entries, uint32_t capacity, bool* vendor_busy);

// The two halves, from the vendor's library and from the system's driver.
uint32_t d2xx_vendor_list(AdapterEntry* entries, uint32_t capacity, bool* busy);
uint32_t system_adapter_list(AdapterEntry* entries, uint32_t capacity);
