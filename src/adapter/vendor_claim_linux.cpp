// The claim on Linux, in two sizes. Without a chosen adapter the updater
// opens whichever comes first, so its claim is the whole machine: an
// exclusive lock on the USB device filesystem's folder. A run on an adapter
// chosen by serial number takes that lock shared, so that runs on different
// adapters go side by side while a whole-machine run (and the vendor's device
// list, which resets every adapter) keeps out of all of them, and takes the
// serial number for itself: an abstract socket name bound by one process
// only, across users, and let go by the kernel when the process ends however
// it ends. Both are held until the process ends; other programs do not take
// them. Without the folder there is no claim to take, and the library can
// reach no adapter to share.
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include "adapter/adapter_choice.h"
#include "adapter/vendor_claim.h"

namespace {

int claim_fd = -1;   // the folder, locked exclusively or shared
int serial_fd = -1;  // the socket bound to the chosen serial number
bool fresh = false;  // taken by the last vendor_claim

// The name "\0pelupdate-adapter/<serial>"; false when another process has it.
bool claim_serial(const char* serial) {
    const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    const int length = std::snprintf(address.sun_path + 1, sizeof address.sun_path - 1,
                                     "pelupdate-adapter/%s", serial);
    const socklen_t size = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + length);
    if (bind(fd, reinterpret_cast<const sockaddr*>(&address), size) != 0) {
        close(fd);
        return false;
    }
    serial_fd = fd;
    return true;
}

}  // namespace

bool vendor_claim() {
    fresh = false;
    if (claim_fd >= 0) return true;
    const int fd = open("/dev/bus/usb", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return true;
    const char* serial = adapter_chosen_serial();
    if (flock(fd, (serial == nullptr ? LOCK_EX : LOCK_SH) | LOCK_NB) != 0) {
        close(fd);
        return false;
    }
    if (serial != nullptr && !claim_serial(serial)) {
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
    if (serial_fd >= 0) close(serial_fd);
    serial_fd = -1;
    fresh = false;
}
