"""The QEMU machines' architectures, from packaging/arches.txt (the one
table of each architecture's facts): what a machine of each is (its QEMU
command, the Debian architecture and kernel flavour it boots, and, unless
it is the host's, of its userland, its command line's serial port and its
users' terminals). What differs between boards is here."""
import os
import sys

from cache import CONSOLE_MODULES, host_debian_arch

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "packaging"))
import targets  # noqa: E402

# By board: the command line's serial port, the users' terminals (device
# names, the first being the machine's terminal 1), the QEMU options for a
# terminal on chardev `id`, the modules loaded before the terminals are
# opened, and QEMU's options for the board.
BOARDS = {
    "pc": ("ttyS0", ["ttyS1", "ttyS2"], lambda id: ["-serial", f"chardev:{id}"], [], []),
    "virt": ("ttyAMA0", ["hvc0", "hvc1"], lambda id: ["-device", f"virtconsole,chardev={id}"],
             CONSOLE_MODULES, ["-device", "virtio-serial-pci"]),
}


class Arch:
    """What a machine of one architecture is."""

    def __init__(self, facts):
        # The board, with QEMU's options for it after a comma (virt,highmem=off).
        board = facts.board.split(",")[0]
        console, terminals, wiring, modules, board_options = BOARDS[board]
        board_options = ([] if board == "pc" else ["-M", facts.board]) + board_options
        self.name = facts.uname
        self.debian = facts.debian
        self.kernel_flavour = facts.kernel
        self.triplet = facts.triplet  # the folder of its libraries
        # For arm64, -cpu max with pauth-impdef: the kernel signs its return
        # addresses, and TCG computes the architected signature (QARMA)
        # several times slower than QEMU's own.
        self.qemu = ([facts.qemu_system] + board_options + (["-cpu", facts.cpu] if facts.cpu else [])
                     + ["-accel", "tcg"])
        self.console = console
        self.terminals = terminals
        self.terminal_wiring = wiring
        self.boot_modules = modules
        self.foreign = facts.debian != host_debian_arch()

    def package(self, name):
        return f"{name}:{self.debian}" if self.foreign else name


# The architectures that have a machine, by uname -m.
ARCHES = {a.uname: Arch(a) for a in targets.arches().values() if a.qemu_system}


def arch_named(name):
    """The machine of an architecture named as uname -m or Debian names it."""
    for arch in ARCHES.values():
        if name in (arch.name, arch.debian):
            return arch
    raise KeyError(f"no machine of the architecture {name}")


def machine_of(debian):
    """The machine that runs programs of a Debian architecture (32-bit x86
    runs in an x86-64 one)."""
    return arch_named(targets.arches()[debian].machine)
