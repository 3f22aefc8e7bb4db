// The adapter through Linux's ftdi_sio driver, as /dev/ttyUSB<n>: finding it in
// sysfs (tty_discovery_linux.cpp) and the D2XX calls over it (tty_port_linux.cpp).
#pragma once

#include <cstddef>
#include <cstdint>

#include "adapter/adapter_list.h"

// The driver's folder in sysfs, where the adapters are looked for: under
// PEL_SYSFS_ROOT when that is set, so that a test lists the adapters of a
// tree of its own rather than those of the machine it runs on; "" when the
// root is too long to hold.
const char* tty_driver_dir();

// The adapter the driver offers: of the entries ttyUSB<n> in `driver_dir`,
// the one with the lowest n (ttyUSB2 before ttyUSB10). Writes its node,
// "/dev/ttyUSB<n>", to `path`; false when there is no such entry.
bool tty_find_adapter(const char* driver_dir, char* path, size_t size);

// For tests: open this node as device 0 instead of looking for an adapter;
// nullptr looks again. Either way the adapter claimed so far is let go.
void tty_use_path(const char* path);

// The entry whose USB device has this serial number (sysfs: the entry, its
// interface, then the device's "serial"), followed on a device of several
// ports by the port's letter (A for interface 0, B for 1...) as the vendor's
// library names them; false when none has, or more than one.
bool tty_find_adapter_serial(const char* driver_dir, const char* serial, char* path, size_t size);

// Every entry of `driver_dir` as a list entry, lowest n first.
uint32_t tty_list_adapters(const char* driver_dir, AdapterEntry* entries, uint32_t capacity);
