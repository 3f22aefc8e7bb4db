// Faults put between the kernel-driver provider and the system, for the
// corners a pseudo-terminal cannot show: an adapter that fails in the middle
// of a transfer, a call cut short by a signal, a line setting the driver
// refuses, an exclusive mode it cannot set, the settings asked of the
// driver, the order in which the driver's folder lists its entries.
// tty_tests links with --wrap for read, write, tcsetattr, ioctl and readdir,
// so those calls reach tty_faults.cpp first;
// with nothing armed they go straight through.
#pragma once

#include <string>
#include <sys/types.h>
#include <termios.h>
#include <vector>

struct TtyFaults {
    dev_t device = 0;            // the tty the transfer faults apply to (st_rdev)
    long read_eio_after = -1;    // bytes read() still delivers, then EIO; -1: never
    long write_eio_after = -1;   // bytes write() still takes, then EIO; -1: never
    int read_eintr = 0;          // read() calls still to be cut short (EINTR)
    int write_eintr = 0;         // write() calls likewise
    int tcsetattr_failures = 0;  // calls on the device still to fail
    int tcsetattr_errno = 0;     // with this error
    int tiocexcl_failures = 0;   // TIOCEXCL requests on the device still to fail (EIO)
    // What was asked of the device: a pseudo-terminal keeps only some of it
    // (always 8 bits, no parity).
    int tcsetattr_calls = 0;
    termios last_settings{};
    std::vector<termios> settings_asked;  // every call's, in order
};

extern TtyFaults tty_faults;

// Arms the faults for the tty at `path`.
void tty_faults_arm(const char* path, const TtyFaults& faults);
void tty_faults_clear();

// readdir() then lists these names, in this order, for any folder; nullptr
// lists folders as they are.
void tty_faults_list(const std::vector<std::string>* names);
