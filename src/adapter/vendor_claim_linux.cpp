// The claim on Linux: an exclusive lock on the USB device filesystem's folder,
// held by a descriptor kept open until the process ends. The updater always
// opens device 0, so one claim for the whole machine is the right size;
// other programs do not lock that folder. Without the folder there is no
// claim to take, and the library can reach no adapter to share.
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include "adapter/vendor_claim.h"

namespace {

int claim_fd = -1;
bool fresh = false;  // taken by the last vendor_claim

}  // namespace

bool vendor_claim() {
    fresh = false;
    if (claim_fd >= 0) return true;
    const int fd = open("/dev/bus/usb", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return true;
    if (flock(fd, LOCK_EX | LOCK_NB) != 0) {
        close(fd);
        return false;
    }
    claim_fd = fd;
    fresh = true;
    return true;
}

void vendor_unclaim() {
    if (!fresh) return;
    close(claim_fd);
    claim_fd = -1;
    fresh = false;
}
