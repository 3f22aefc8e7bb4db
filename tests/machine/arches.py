"""The architectures of the QEMU machines: what a machine of each is (its
QEMU command, the Debian architecture of its kernel and, unless it is the
host's, of its userland, its command line's serial port and its users'
terminals)."""
from cache import CONSOLE_MODULES, host_debian_arch


class Arch:
    """What a machine of one architecture is: its QEMU command, the Debian
    architecture of its kernel (and, unless it is the host's, of its
    userland), its command line's serial port and its users' terminals."""

    def __init__(self, name, debian, qemu, console, terminals, terminal_wiring, boot_modules):
        self.name = name
        self.debian = debian
        self.triplet = name + "-linux-gnu"  # the folder of its libraries
        self.qemu = qemu
        self.console = console
        self.terminals = terminals  # device names, the first being the machine's terminal 1
        self.terminal_wiring = terminal_wiring  # QEMU options for a terminal on chardev `id`
        self.boot_modules = boot_modules  # loaded before the terminals are opened
        self.foreign = debian != host_debian_arch()

    def package(self, name):
        return f"{name}:{self.debian}" if self.foreign else name


ARCHES = {
    "x86_64": Arch("x86_64", "amd64", ["qemu-system-x86_64", "-accel", "tcg"], "ttyS0",
                   ["ttyS1", "ttyS2"], lambda id: ["-serial", f"chardev:{id}"], []),
    # pauth-impdef: the kernel signs its return addresses, and TCG computes
    # the architected signature (QARMA) several times slower than QEMU's own.
    "aarch64": Arch("aarch64", "arm64",
                    ["qemu-system-aarch64", "-M", "virt", "-cpu", "max,pauth-impdef=on", "-accel", "tcg",
                     "-device", "virtio-serial-pci"],
                    "ttyAMA0", ["hvc0", "hvc1"], lambda id: ["-device", f"virtconsole,chardev={id}"],
                    CONSOLE_MODULES),
}


def arch_named(name):
    """The machine of an architecture named as uname -m or Debian names it."""
    for arch in ARCHES.values():
        if name in (arch.name, arch.debian):
            return arch
    raise KeyError(f"no machine of the architecture {name}")


# The userland of a machine of another architecture: busybox and the C and
