// Finding the adapter among the ttys of Linux's ftdi_sio driver in sysfs:
// its ttyUSB<n> entries, the serial number of each one's USB device, and on
// a device of several ports the port's letter, as the vendor's library names
// them.
#include <cerrno>
#include <climits>  // PATH_MAX
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include "adapter/adapter_list.h"
#include "adapter/tty_adapter.h"

namespace {

// The driver's folder below the root of sysfs.
const char DRIVER_IN_SYSFS[] = "/bus/usb-serial/drivers/ftdi_sio";

// The number n of a driver entry named ttyUSB<n>, or -1 for other entries.
long entry_number(const char* name) {
    if (std::strncmp(name, "ttyUSB", 6) != 0 || name[6] < '0' || name[6] > '9') return -1;
    char* end = nullptr;
    errno = 0;
    const long number = std::strtol(name + 6, &end, 10);
    // Digits only: "ttyUSB1x" is not an adapter.
    if (*end != '\0' || errno != 0 || number < 0) return -1;
    return number;
}

// The driver's entries, lowest number first; gives how many.
uint32_t tty_numbers(const char* driver_dir, long* numbers, uint32_t capacity) {
    DIR* dir = opendir(driver_dir);
    if (dir == nullptr) return 0;
    uint32_t count = 0;
    while (const dirent* entry = readdir(dir)) {
        const long number = entry_number(entry->d_name);
        if (number < 0 || count == capacity) continue;
        uint32_t at = count++;
        while (at > 0 && numbers[at - 1] > number) {
            numbers[at] = numbers[at - 1];
            --at;
        }
        numbers[at] = number;
    }
    closedir(dir);
    return count;
}

// One line of a text file of the adapter's USB device (the port's entry, its
// interface, then the device: "../../name"), without its line end; empty when
// there is none.
void usb_device_text(const char* driver_dir, long number, const char* name, char* text,
                     size_t size) {
    text[0] = '\0';
    char path[512];
    std::snprintf(path, sizeof path, "%s/ttyUSB%ld/../../%s", driver_dir, number, name);
    const int fd = open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) return;
    const ssize_t got = ::read(fd, text, size - 1);
    close(fd);
    text[got > 0 ? got : 0] = '\0';
    text[std::strcspn(text, "\n")] = '\0';
}

// The name a port is chosen by: its USB device's serial number, and on a
// device of several ports (FT2232, FT4232) the port's letter after it, as
// the vendor's library names them ("FT1A2B3CA", "FT1A2B3CB"), so that both
// ways to the adapter take one name for one port.
void port_serial(const char* driver_dir, long number, char* serial, size_t size) {
    usb_device_text(driver_dir, number, "serial", serial, size);
    if (serial[0] == '\0') return;
    char text[16];
    usb_device_text(driver_dir, number, "bNumInterfaces", text, sizeof text);
    if (std::strtol(text, nullptr, 10) < 2) return;
    // The interface's own file: one level up from the port's entry.
    char path[512];
    std::snprintf(path, sizeof path, "%s/ttyUSB%ld/../bInterfaceNumber", driver_dir, number);
    const int fd = open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) return;
    const ssize_t got = ::read(fd, text, sizeof text - 1);
    close(fd);
    text[got > 0 ? got : 0] = '\0';
    char* end = nullptr;
    const long port = std::strtol(text, &end, 16);
    const size_t length = std::strlen(serial);
    if (end == text || port < 0 || port >= 26 || length + 1 >= size) return;
    serial[length] = static_cast<char>('A' + port);
    serial[length + 1] = '\0';
}

// Whether a process has the node open: the only sign of its use that needs no
// open of its own, which would raise the adapter's control lines.
bool node_in_use(const char* node) {
    DIR* processes = opendir("/proc");
    if (processes == nullptr) return false;
    bool found = false;
    while (const dirent* p = readdir(processes)) {
        if (p->d_name[0] < '1' || p->d_name[0] > '9') continue;
        char fd_dir[300];
        if (std::snprintf(fd_dir, sizeof fd_dir, "/proc/%s/fd", p->d_name) <= 0) continue;
        DIR* fds = opendir(fd_dir);
        if (fds == nullptr) continue;
        while (const dirent* f = readdir(fds)) {
            char link[600], target[64];
            if (std::snprintf(link, sizeof link, "%s/%s", fd_dir, f->d_name) <= 0) continue;
            const ssize_t n = readlink(link, target, sizeof target - 1);
            if (n <= 0) continue;
            target[n] = '\0';
            if (std::strcmp(target, node) == 0) found = true;
        }
        closedir(fds);
        if (found) break;
    }
    closedir(processes);
    return found;
}

constexpr uint32_t MAX_TTYS = 64;

}  // namespace

const char* tty_driver_dir() {
    static char dir[PATH_MAX];
    const char* root = std::getenv("PEL_SYSFS_ROOT");
    if (root == nullptr || root[0] == '\0') root = "/sys";
    const int written = std::snprintf(dir, sizeof dir, "%s%s", root, DRIVER_IN_SYSFS);
    // A root too long to hold lists nothing rather than some other folder.
    if (written < 0 || static_cast<size_t>(written) >= sizeof dir) return "";
    return dir;
}

bool tty_find_adapter_serial(const char* driver_dir, const char* serial, char* path, size_t size) {
    long numbers[MAX_TTYS];
    const uint32_t count = tty_numbers(driver_dir, numbers, MAX_TTYS);
    long match = -1;
    for (uint32_t i = 0; i < count; ++i) {
        char text[64];
        port_serial(driver_dir, numbers[i], text, sizeof text);
        if (std::strcmp(text, serial) != 0) continue;
        // Two adapters with one serial number: which is meant cannot be told.
        if (match >= 0) return false;
        match = numbers[i];
    }
    if (match < 0) return false;
    const int written = std::snprintf(path, size, "/dev/ttyUSB%ld", match);
    return written > 0 && static_cast<size_t>(written) < size;
}

uint32_t tty_list_adapters(const char* driver_dir, AdapterEntry* entries, uint32_t capacity) {
    long numbers[MAX_TTYS];
    const uint32_t count = tty_numbers(driver_dir, numbers, MAX_TTYS);
    uint32_t listed = 0;
    for (uint32_t i = 0; i < count && listed < capacity; ++i) {
        AdapterEntry& e = entries[listed++];
        port_serial(driver_dir, numbers[i], e.serial, sizeof e.serial);
        usb_device_text(driver_dir, numbers[i], "product", e.description, sizeof e.description);
        std::snprintf(e.path, sizeof e.path, "/dev/ttyUSB%ld", numbers[i]);
        // The USB device's own name in sysfs, bus and ports: "1-1.2".
        char link[512], device[PATH_MAX];
        std::snprintf(link, sizeof link, "%s/ttyUSB%ld/../..", driver_dir, numbers[i]);
        e.location[0] = '\0';
        if (realpath(link, device) != nullptr) {
            const char* slash = std::strrchr(device, '/');
            const char* name = slash ? slash + 1 : device;
            if (std::strlen(name) < sizeof e.location) std::strcpy(e.location, name);
        }
        e.held = node_in_use(e.path);
    }
    return listed;
}

uint32_t system_adapter_list(AdapterEntry* entries, uint32_t capacity) {
    return tty_list_adapters(tty_driver_dir(), entries, capacity);
}

bool tty_find_adapter(const char* driver_dir, char* path, size_t size) {
    DIR* dir = opendir(driver_dir);
    if (dir == nullptr) return false;
    long best = -1;
    while (const dirent* entry = readdir(dir)) {
        const char* name = entry->d_name;
        if (std::strncmp(name, "ttyUSB", 6) != 0 || name[6] == '\0') continue;
        char* end = nullptr;
        errno = 0;
        const long number = std::strtol(name + 6, &end, 10);
        // Digits only: "ttyUSB1x" or "ttyUSB-1" is not an adapter.
        if (*end != '\0' || errno != 0 || number < 0 || name[6] < '0' || name[6] > '9') continue;
        if (best < 0 || number < best) best = number;
    }
    closedir(dir);
    if (best < 0) return false;
    const int written = std::snprintf(path, size, "/dev/ttyUSB%ld", best);
    return written > 0 && static_cast<size_t>(written) < size;
}
