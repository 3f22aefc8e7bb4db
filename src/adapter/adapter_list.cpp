// The adapters of both ways in one list. On Linux the vendor's library lists
// an adapter that the system's driver holds too, without being able to open
// it; such an adapter is listed once, by its tty.
#include "adapter/adapter_list.h"

#include <cstring>

namespace {

// Whether the vendor's entry `e` is the system's `s`: the same serial number
// and description. On a device of several ports the library follows the
// description with the port's letter, as it does the serial number; the
// system's entry has the USB device's product string alone.
bool same_adapter(const AdapterEntry& s, const AdapterEntry& e) {
    if (std::strcmp(s.serial, e.serial) != 0) return false;
    if (std::strcmp(s.description, e.description) == 0) return true;
    const size_t serial = std::strlen(e.serial);
    const size_t product = std::strlen(s.description);
    return serial > 0 && std::strncmp(s.description, e.description, product) == 0 &&
           e.description[product] == ' ' && e.description[product + 1] == e.serial[serial - 1] &&
           e.description[product + 2] == '\0';
}

bool listed_by_system(const AdapterEntry* system, uint32_t count, const AdapterEntry& e) {
    for (uint32_t i = 0; i < count; ++i) {
        if (same_adapter(system[i], e)) return true;
    }
    return false;
}

}  // namespace

uint32_t adapter_list(AdapterEntry* entries, uint32_t capacity, bool* vendor_busy) {
    static AdapterEntry vendor[ADAPTER_LIST_CAPACITY];
    *vendor_busy = false;
    const uint32_t system_count = system_adapter_list(entries, capacity);
    const uint32_t vendor_count = d2xx_vendor_list(vendor, ADAPTER_LIST_CAPACITY, vendor_busy);
    uint32_t count = system_count;
    for (uint32_t i = 0; i < vendor_count && count < capacity; ++i) {
        if (!listed_by_system(entries, system_count, vendor[i])) entries[count++] = vendor[i];
    }
    return count;
}
