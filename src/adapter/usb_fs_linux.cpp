// The USB device filesystem as libusb looks for it on Linux.
#include <dirent.h>

#include "adapter/usb_fs.h"

bool usb_fs_usable(const char* dir) {
    DIR* d = opendir(dir);
    if (d == nullptr) return false;
    bool found = false;
    while (const dirent* e = readdir(d)) {
        if (e->d_name[0] != '.') {
            found = true;
            break;
        }
    }
    closedir(d);
    return found;
}

bool usb_device_fs_usable() { return usb_fs_usable("/dev/bus/usb") || usb_fs_usable("/proc/bus/usb"); }
