"""What the machines are made of, fetched once into caches: a stock Debian
kernel and the modules the machines load, and for a machine of another
architecture than the host's its busybox and C library; other packages
(Wine) the same way (apt-get download, dpkg-deb -x; nothing is installed on
the host)."""
import contextlib
import fcntl
import os
import re
import shutil
import subprocess
import sys
import tempfile

MODULES = {  # loaded in this order
    "usb-common": "kernel/drivers/usb/common/usb-common.ko",
    "usbcore": "kernel/drivers/usb/core/usbcore.ko",
    "xhci-hcd": "kernel/drivers/usb/host/xhci-hcd.ko",
    "xhci-pci": "kernel/drivers/usb/host/xhci-pci.ko",
    "usbserial": "kernel/drivers/usb/serial/usbserial.ko",
    "ftdi_sio": "kernel/drivers/usb/serial/ftdi_sio.ko",
}
# Taken into the cache as well: the virtio consoles and the 9p file system
# that other machines use. Those built into an architecture's kernel are
# left out.
VIRTIO_MODULES = [  # loaded in this order
    "drivers/virtio/virtio_ring", "drivers/virtio/virtio", "drivers/virtio/virtio_pci_modern_dev",
    "drivers/virtio/virtio_pci_legacy_dev", "drivers/virtio/virtio_pci",
]
CONSOLE_MODULES = VIRTIO_MODULES + ["drivers/char/virtio_console"]
SHARE_MODULES = VIRTIO_MODULES + ["net/9p/9pnet", "net/9p/9pnet_virtio", "fs/netfs/netfs",
                                  "fs/fscache/fscache", "fs/9p/9p"]
CACHE_LAYOUT = "2"  # what a ready kernel folder holds; a folder of another layout is fetched again
# The userland of a machine of another architecture: busybox and the C and
# C++ runtime libraries.
USERLAND = ["busybox-static", "libc6", "libgcc-s1", "libstdc++6"]


def host_debian_arch():
    return subprocess.run(["dpkg", "--print-architecture"], capture_output=True, text=True,
                          check=True).stdout.strip()


def cache_home():
    return os.environ.get("XDG_CACHE_HOME") or os.path.join(os.path.expanduser("~"), ".cache")


def in_apt_lists(lookup, debian_arch):
    """What `lookup` finds in apt's package lists, or None; when it finds
    nothing, it looks again after the architecture `debian_arch` has been
    added to the lists and they have been fetched (nothing of it is
    installed)."""
    found = lookup()
    if found is None:
        sudo = [] if os.geteuid() == 0 else ["sudo"]
        foreign = subprocess.run(["dpkg", "--print-foreign-architectures"], capture_output=True,
                                 text=True).stdout.split()
        if debian_arch != host_debian_arch() and debian_arch not in foreign:
            subprocess.run(sudo + ["dpkg", "--add-architecture", debian_arch], check=True)
        subprocess.run(sudo + ["apt-get", "update", "-q"], stdout=subprocess.DEVNULL)
        found = lookup()
    return found


def apt_kernel_package(arch):
    """The kernel image package linux-image-<flavour> names, or None."""

    def lookup():
        r = subprocess.run(["apt-cache", "depends", arch.package("linux-image-" + arch.kernel_flavour)],
                           capture_output=True, text=True)
        m = re.search(rf"Depends: (linux-image-\S+-{arch.kernel_flavour})", r.stdout)
        return m.group(1) if m else None
    return in_apt_lists(lookup, arch.debian)


def is_ready(folder, layout=CACHE_LAYOUT):
    try:
        with open(os.path.join(folder, "ready")) as f:
            return f.read() == layout
    except OSError:
        return False


def mark_ready(folder, layout=CACHE_LAYOUT):
    with open(os.path.join(folder, "ready"), "w") as f:
        f.write(layout)


@contextlib.contextmanager
def locked(cache):
    """One fetch at a time into `cache`: two machines started together on an
    empty cache would otherwise fill the same folder at once. The caller
    looks whether the folder is ready inside the block."""
    os.makedirs(cache, exist_ok=True)
    with open(os.path.join(cache, ".lock"), "w") as f:
        fcntl.flock(f, fcntl.LOCK_EX)
        yield


def fetch_packages(cache, packages, into):
    """Downloads Debian's `packages` (apt-get download, nothing installed)
    into a temporary folder in `cache` and unpacks each (dpkg-deb -x) into
    the folder `into(file name)` names; the work folder, removed afterwards,
    is given to the caller's block."""
    os.makedirs(cache, exist_ok=True)
    work = tempfile.TemporaryDirectory(dir=cache)
    os.chmod(work.name, 0o755)  # apt's download user writes there when run as root
    subprocess.run(["apt-get", "download", "-q"] + list(packages), cwd=work.name, check=True,
                   stdout=subprocess.DEVNULL)
    for deb in sorted(f for f in os.listdir(work.name) if f.endswith(".deb")):
        subprocess.run(["dpkg-deb", "-x", deb, into(deb)], cwd=work.name, check=True)
    return work


def kernel(cache, arch):
    """A folder with vmlinuz, the modules the machines load and, for a
    foreign architecture, root/: the unpacked userland."""
    package = apt_kernel_package(arch)
    if package is None:  # no package lists: whatever kernel was cached before
        cached = sorted(d for d in os.listdir(cache) if d.endswith("-" + arch.kernel_flavour)
                        and is_ready(os.path.join(cache, d))) if os.path.isdir(cache) else []
        if not cached:
            sys.exit(f"cannot find the kernel package linux-image-{arch.kernel_flavour} names, and none is cached")
        return os.path.join(cache, cached[-1])
    folder = os.path.join(cache, package)
    with locked(cache):
        if not is_ready(folder):
            fetch_kernel(cache, arch, package, folder)
    return folder


def fetch_kernel(cache, arch, package, folder):
    print(f"fetching {package} into {folder}", flush=True)
    shutil.rmtree(folder, ignore_errors=True)
    os.makedirs(os.path.join(folder, "modules"))
    userland = [arch.package(p) for p in USERLAND] if arch.foreign else []
    with fetch_packages(cache, [arch.package(package)] + userland,
                        lambda deb: "x" if deb.startswith("linux-image-") else os.path.join(folder, "root")
                        ) as work:
        release = package[len("linux-image-"):]
        modules = os.path.join(work, "x/lib/modules", release)
        shutil.copy(os.path.join(work, "x/boot", "vmlinuz-" + release), os.path.join(folder, "vmlinuz"))
        with open(os.path.join(modules, "modules.builtin")) as f:
            builtin = f.read().split()
        # Those built into the kernel (usb-common in armhf's) are left out.
        for name, path in MODULES.items():
            if os.path.exists(os.path.join(modules, path)):
                shutil.copy(os.path.join(modules, path), os.path.join(folder, "modules", name + ".ko"))
            elif path not in builtin:
                sys.exit(f"{package} has no {name}")
        for m in dict.fromkeys(CONSOLE_MODULES + SHARE_MODULES):
            if os.path.exists(os.path.join(modules, "kernel", m + ".ko")):
                shutil.copy(os.path.join(modules, "kernel", m + ".ko"), os.path.join(folder, "modules"))
            elif "kernel/" + m + ".ko" not in builtin:
                sys.exit(f"{package} has no {m}")
    mark_ready(folder)


def kernel_modules(kernel_dir, paths):
    """The module files of `paths` (in order) the kernel does not have built in."""
    files = [os.path.join(kernel_dir, "modules", os.path.basename(p) + ".ko") for p in paths]
    return [f for f in files if os.path.exists(f)]


