// Whether the USB device filesystem is there. On Linux the vendor's D2XX
// library reaches the adapter through libusb, which starts only where it can
// list /dev/bus/usb (or the old /proc/bus/usb); where it cannot (no USB
// stack, many containers) the library's FT_Open crashes instead of failing.
#pragma once

// Whether /dev/bus/usb (or /proc/bus/usb) is one libusb would take.
bool usb_device_fs_usable();

// For tests: whether libusb would take `dir` as the USB device filesystem:
// a folder this process can list, with at least one entry in it.
bool usb_fs_usable(const char* dir);
