// Windows: the vendor's library talks to the vendor's driver, not to a USB
// device filesystem.
#include "adapter/usb_fs.h"

bool usb_device_fs_usable() { return true; }
