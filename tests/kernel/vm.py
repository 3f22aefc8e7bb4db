"""The QEMU machine the adapter tests run pelupdate in, shared by each of
them: a stock Debian kernel under QEMU (TCG), QEMU's emulated FTDI adapter
(an FT232BM on an xHCI bus, plugged and pulled through QMP), and the device
model at the host end of its cable (pty_device, on a pseudo-terminal whose
line settings QEMU sets as the guest asks). The machine's userland is a
busybox initramfs whose init (guest_init.sh) runs the host's commands on the
first serial port; the second and third are the user's terminals.

A test is a description: the files its initramfs adds, the command that
readies the machine for it, and its cases, in a subclass of MachineTest. One
boot serves all of a test's cases, in order; run_shared boots one machine
for several descriptions (machines.py), each leaving it bare for the next.
The machine's architecture is a description too (Arch): an x86-64 PC, or an
aarch64 "virt" board, whose one UART is the command line and whose users'
terminals are virtio consoles.

The kernel is downloaded once (apt-get download, dpkg-deb -x) into a cache;
for a machine of another architecture than the host's, so are its busybox
and C library, from Debian's packages of that architecture.
"""
import argparse
import binascii
import json
import os
import re
import shutil
import socket
import subprocess
import sys
import tempfile
import threading
import time
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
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


def host_debian_arch():
    return subprocess.run(["dpkg", "--print-architecture"], capture_output=True, text=True,
                          check=True).stdout.strip()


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
# C++ runtime libraries.
USERLAND = ["busybox-static", "libc6", "libgcc-s1", "libstdc++6"]

# The update file of every run: three blocks, the last one short.
PAYLOAD = bytes((i * 131 + i // 7) & 0xFF for i in range(3 * 512 - 40))
HEALTHY = "erase_ms 50\n"

VERSIONS = ("Bootloader firmware version: \n1.5\nNew main firmware version: \n2.0\n"
            "Old main firmware version: \n1.9\nDo you want to continue (Y or N)? \n")
NO_MAIN_FIRMWARE = VERSIONS.replace("Old main firmware version: \n1.9\n",
                                    "Old main firmware not find. \n")
PROMPT = "Do you want to continue (Y or N)? \n"
PROGRESS = "Erase OK.\n0 %\n34 %\n68 %\n"
UNPLUG_IN_BLOCK_2 = HEALTHY + "echo_delay_ms 1 900\n"  # time to pull the cable during block 2
COMPLETE = VERSIONS + "Y \n" + PROGRESS + "FirmWare update OK."
ERROR = "Data exchange error."
# What the device hears in one complete run: the handshake at the firmware's
# rate, then the version query, the erase code and three blocks of 512 bytes
# with their echo results at the bootloader's.
HEARD_COMPLETE = [(1500000, "8N1", 6), (115200, "8N1", 4 + 8 + 3 * 513)]


def update_file(payload, major, minor):
    body = payload + bytes([major, minor])
    crc = binascii.crc_hqx(body, 0x56A8)
    return body + bytes([crc >> 8, crc & 0xFF])


def cache_home():
    return os.environ.get("XDG_CACHE_HOME") or os.path.join(os.path.expanduser("~"), ".cache")


# --- the kernel, from the cache or downloaded into it ---------------------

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


def apt_kernel_package(arch=None):
    """The kernel image package linux-image-<arch> names, or None."""
    arch = arch or ARCHES["x86_64"]

    def lookup():
        r = subprocess.run(["apt-cache", "depends", arch.package("linux-image-" + arch.debian)],
                           capture_output=True, text=True)
        m = re.search(rf"Depends: (linux-image-\S+-{arch.debian})", r.stdout)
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


def kernel(cache, arch=None):
    """A folder with vmlinuz, the modules the machines load and, for a
    foreign architecture, root/: the unpacked userland."""
    arch = arch or ARCHES["x86_64"]
    package = apt_kernel_package(arch)
    if package is None:  # no package lists: whatever kernel was cached before
        cached = sorted(d for d in os.listdir(cache) if d.endswith("-" + arch.debian)
                        and is_ready(os.path.join(cache, d))) if os.path.isdir(cache) else []
        if not cached:
            sys.exit(f"cannot find the kernel package linux-image-{arch.debian} names, and none is cached")
        return os.path.join(cache, cached[-1])
    folder = os.path.join(cache, package)
    if is_ready(folder):
        return folder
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
        for name, path in MODULES.items():
            shutil.copy(os.path.join(modules, path), os.path.join(folder, "modules", name + ".ko"))
        with open(os.path.join(modules, "modules.builtin")) as f:
            builtin = f.read().split()
        for m in dict.fromkeys(CONSOLE_MODULES + SHARE_MODULES):
            if os.path.exists(os.path.join(modules, "kernel", m + ".ko")):
                shutil.copy(os.path.join(modules, "kernel", m + ".ko"), os.path.join(folder, "modules"))
            elif "kernel/" + m + ".ko" not in builtin:
                sys.exit(f"{package} has no {m}")
    mark_ready(folder)
    return folder


def kernel_modules(kernel_dir, paths):
    """The module files of `paths` (in order) the kernel does not have built in."""
    files = [os.path.join(kernel_dir, "modules", os.path.basename(p) + ".ko") for p in paths]
    return [f for f in files if os.path.exists(f)]


# --- the machine's initramfs ----------------------------------------------

def shared_libraries(exe):
    """The files the dynamic loader maps for `exe`, by the paths it uses."""
    out = subprocess.run(["ldd", exe], capture_output=True, text=True, check=True).stdout
    paths = re.findall(r"=> (/\S+)", out) + re.findall(r"^\s*(/\S+) \(", out, re.M)
    return sorted(set(paths))


def in_sysroot(sysroot, path):
    """`path` of the machine's file system, found in the unpacked `sysroot`
    (symbolic links followed inside it): the host's path of the file."""
    for _ in range(20):
        host = os.path.join(sysroot, path.lstrip("/"))
        if not os.path.islink(host):
            return host
        link = os.readlink(host)
        path = link if link.startswith("/") else os.path.join(os.path.dirname(path), link)
    raise AssertionError(f"links loop at {path}")


def foreign_libraries(exe, sysroot, triplet):
    """(machine path, host file) of the dynamic loader and every library
    `exe` needs, searched for in `sysroot` as the loader would."""
    found = {}
    todo = [exe]
    while todo:
        elf = todo.pop()
        headers = subprocess.run(["readelf", "-dl", elf], capture_output=True, text=True,
                                 check=True).stdout
        for interp in re.findall(r"Requesting program interpreter: (\S+)\]", headers):
            found[interp] = in_sysroot(sysroot, interp)
        for name in re.findall(r"\(NEEDED\)\s+Shared library: \[(\S+)\]", headers):
            paths = [os.path.join(d, name) for d in (f"/lib/{triplet}", f"/usr/lib/{triplet}", "/lib", "/usr/lib")]
            path = next((p for p in paths if os.path.exists(os.path.join(sysroot, p.lstrip("/")))), None)
            if path is None:
                raise AssertionError(f"{elf} needs {name}, which is not in {sysroot}")
            if path not in found:
                found[path] = in_sysroot(sysroot, path)
                todo.append(found[path])
    return sorted(found.items())


def busybox_root(root, folders, init_script, sysroot=None):
    """An initramfs tree: the folders, busybox (the host's, or the one in a
    foreign architecture's `sysroot`) and `init_script` as /init."""
    for d in ("bin",) + tuple(folders):
        os.makedirs(os.path.join(root, d), exist_ok=True)
    shutil.copy(os.path.join(sysroot or "/", "bin/busybox"), os.path.join(root, "bin/busybox"))
    shutil.copy(init_script, os.path.join(root, "init"))
    os.chmod(os.path.join(root, "init"), 0o755)


def pack_initramfs(root, image):
    """The tree at `root` as a newc cpio archive (busybox's cpio: the host
    has no other)."""
    names = subprocess.run(["find", "."], cwd=root, capture_output=True, check=True).stdout
    with open(image, "wb") as out:
        subprocess.run(["busybox", "cpio", "-o", "-H", "newc"], cwd=root, input=names, stdout=out,
                       stderr=subprocess.DEVNULL, check=True)
    return image


def add_program(root, exe, target, arch=None, sysroot=None):
    """`exe` at `target` in the tree, with the shared libraries it needs:
    the host's, or those of a foreign architecture's `sysroot`."""
    dest = os.path.join(root, target.lstrip("/"))
    os.makedirs(os.path.dirname(dest), exist_ok=True)
    shutil.copy(exe, dest)
    if sysroot:
        libraries = foreign_libraries(exe, sysroot, arch.triplet)
    else:
        libraries = [(lib, os.path.realpath(lib)) for lib in shared_libraries(exe)]
    for lib, host in libraries:
        dest = os.path.join(root, lib.lstrip("/"))
        if not os.path.exists(dest):
            os.makedirs(os.path.dirname(dest), exist_ok=True)
            shutil.copy(host, dest)


def sysroot_of(arch, kernel_dir):
    return os.path.join(kernel_dir, "root") if arch.foreign else None


def initramfs(folder, kernel_dir, pelupdate, programs=(), files=(), arch=None):
    """The machine's initramfs: init, the modules, pelupdate, the user "pel"
    in dialout, the update file in /fw; `programs` and `files` are further
    (host path, machine path) pairs, programs with their libraries."""
    arch = arch or ARCHES["x86_64"]
    sysroot = sysroot_of(arch, kernel_dir)
    root = os.path.join(folder, "root")
    busybox_root(root, ("usr/bin", "lib/modules", "etc", "fw", "home", "dev", "proc", "sys", "tmp"),
                 os.path.join(HERE, "guest_init.sh"), sysroot)
    for name in MODULES:
        shutil.copy(os.path.join(kernel_dir, "modules", name + ".ko"), os.path.join(root, "lib/modules"))
    boot = kernel_modules(kernel_dir, arch.boot_modules)
    for path in boot:
        shutil.copy(path, os.path.join(root, "lib/modules"))
    with open(os.path.join(root, "etc/boot-modules"), "w") as f:
        f.write("".join(os.path.basename(p)[:-3] + "\n" for p in boot))
    add_program(root, pelupdate, "/usr/bin/pelupdate", arch, sysroot)
    for exe, target in programs:
        add_program(root, exe, target, arch, sysroot)
    for path, target in files:
        dest = os.path.join(root, target.lstrip("/"))
        os.makedirs(os.path.dirname(dest), exist_ok=True)
        shutil.copy(path, dest)
    with open(os.path.join(root, "etc/passwd"), "w") as f:
        f.write("root:x:0:0:root:/root:/bin/sh\npel:x:1000:1000:pel:/home/pel:/bin/sh\n")
    with open(os.path.join(root, "etc/group"), "w") as f:
        f.write("root:x:0:\ndialout:x:20:pel\npel:x:1000:\n")
    with open(os.path.join(root, "fw/PelBoot_VQ.fwu"), "wb") as f:
        f.write(update_file(PAYLOAD, 2, 0))
    return root, pack_initramfs(root, os.path.join(folder, "initramfs.cpio"))


# --- the host's ends of the machine's lines -------------------------------

class Stream:
    """Everything that came in on a socket or pipe, kept for looking back."""

    def __init__(self, read):
        self.data = b""
        self.closed = False
        self.cond = threading.Condition()
        self.read = read
        threading.Thread(target=self._pump, daemon=True).start()

    def _pump(self):
        while True:
            try:
                chunk = self.read()
            except OSError:
                chunk = b""
            with self.cond:
                if not chunk:
                    self.closed = True
                    self.cond.notify_all()
                    return
                self.data += chunk
                self.cond.notify_all()

    def mark(self):
        with self.cond:
            return len(self.data)

    def wait_for(self, pattern, since=0, timeout=30.0):
        """The match of the regular expression in what came since `since`."""
        end = time.monotonic() + timeout
        with self.cond:
            while True:
                m = re.search(pattern, self.data[since:].decode("latin-1"))
                if m or time.monotonic() >= end:
                    return m
                self.cond.wait(min(0.1, max(0.0, end - time.monotonic())))

    def text(self, since=0):
        with self.cond:
            return self.data[since:].decode("latin-1")


def connect_unix(path, timeout=10.0):
    end = time.monotonic() + timeout
    while True:
        s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        try:
            s.connect(path)
            return s
        except OSError:
            s.close()
            if time.monotonic() > end:
                raise
            time.sleep(0.05)


class Terminal:
    """A serial port of the machine: the user's screen and keyboard."""

    def __init__(self, path):
        self.sock = connect_unix(path)
        self.stream = Stream(lambda: self.sock.recv(4096))

    def type(self, keys):
        self.sock.sendall(keys.encode())

    def screen(self, since):
        return self.stream.text(since).replace("\r\n", "\n")


class Guest:
    """The machine's command line on its first serial port."""

    def __init__(self, path):
        self.term = Terminal(path)

    def start(self, command):
        since = self.term.stream.mark()
        self.term.type(command + "\n")
        return since

    def finish(self, since, timeout=60.0):
        m = self.term.stream.wait_for(r"@@ (\d+)\r?\n", since, timeout)
        if m is None:
            raise AssertionError(f"no answer from the machine: {self.term.screen(since)!r}")
        out = self.term.screen(since)
        return int(m.group(1)), out[:out.rfind("@@ ")]

    def run(self, command, timeout=60.0):
        return self.finish(self.start(command), timeout)


class Qmp:
    def __init__(self, path):
        self.sock = connect_unix(path)
        self.file = self.sock.makefile("rw")
        self.events = []
        json.loads(self.file.readline())  # greeting
        self.execute("qmp_capabilities")

    def execute(self, command, **arguments):
        self.file.write(json.dumps({"execute": command, "arguments": arguments}) + "\n")
        self.file.flush()
        while True:
            reply = json.loads(self.file.readline())
            if "event" in reply:
                self.events.append(reply)
            elif "error" in reply:
                raise AssertionError(f"{command}: {reply['error']}")
            else:
                return reply["return"]

    def wait_event(self, name, timeout=10.0):
        self.sock.settimeout(timeout)
        try:
            while not any(e["event"] == name for e in self.events):
                self.events.append(json.loads(self.file.readline()))
        finally:
            self.sock.settimeout(None)
        self.events = [e for e in self.events if e["event"] != name]


class PtyDevice:
    """The device model behind the adapter's cable (pty_device)."""

    def __init__(self, exe, folder):
        self.folder = folder
        self.proc = subprocess.Popen([exe], stdin=subprocess.PIPE, stdout=subprocess.PIPE)
        self.stream = Stream(lambda: os.read(self.proc.stdout.fileno(), 4096))
        m = self.stream.wait_for(r"pty (\S+)\n", 0, 5)
        self.pty = m.group(1)

    def command(self, line):
        since = self.stream.mark()
        self.proc.stdin.write((line + "\n").encode())
        self.proc.stdin.flush()
        m = self.stream.wait_for(r"(?m)^(ok|error.*)$", since, 5)
        if m is None or m.group(1) != "ok":
            raise AssertionError(f"pty_device {line}: {m and m.group(1)}")

    def power_on(self, scenario):
        path = os.path.join(self.folder, "scenario.txt")
        with open(path, "w") as f:
            f.write(scenario)
        self.command("device " + path)
        return self.stream.mark()

    def flash(self, n):
        path = os.path.join(self.folder, "flash.bin")
        self.command(f"flash {path} {n}")
        with open(path, "rb") as f:
            return f.read()

    def heard(self, since):
        """(rate, format, bytes) for each stretch of bytes at one setting."""
        stretches = []
        for baud, fmt, n in re.findall(r"(?m)^rx (\d+) (\S+) (\d+)$", self.stream.text(since)):
            if stretches and stretches[-1][:2] == (int(baud), fmt):
                stretches[-1] = (int(baud), fmt, stretches[-1][2] + int(n))
            else:
                stretches.append((int(baud), fmt, int(n)))
        return stretches

    def stop(self):
        try:
            self.proc.stdin.write(b"quit\n")
            self.proc.stdin.flush()
            self.proc.wait(timeout=5)
        except (OSError, subprocess.TimeoutExpired):
            self.proc.kill()
            self.proc.wait()
        self.proc.stdin.close()
        self.proc.stdout.close()


class Machine:
    """A machine of `arch` booted from the kernel and `image`, its command
    line ready. With a `device`, the xHCI bus whose adapter (plugged later)
    leads to the device model's pty, and QMP. `terminals` of the user's,
    the machine's `memory` (MiB); `options` go to QEMU as they are."""

    def __init__(self, folder, kernel_dir, image, device, arch=None, terminals=2, memory=256,
                 options=(), boot_timeout=120):
        arch = arch or ARCHES["x86_64"]
        self.folder = folder
        self.arch = arch
        sock = lambda name: os.path.join(folder, name)
        self.trace = sock("qemu-trace.log")
        names = arch.terminals[:terminals]
        command = arch.qemu + [
            "-m", str(memory), "-nodefaults", "-no-user-config", "-display", "none", "-no-reboot",
            "-kernel", os.path.join(kernel_dir, "vmlinuz"), "-initrd", image,
            # pelcon and pelterms are left to init, as variables.
            "-append", f"console={arch.console} quiet panic=-1 pelcon={arch.console} pelterms={','.join(names)}",
            "-chardev", f"socket,id=s0,path={sock('s0')},server=on,wait=off", "-serial", "chardev:s0",
        ] + list(options)
        if device:
            command += [
                "-qmp", f"unix:{sock('qmp')},server=on,wait=off",
                "-device", "qemu-xhci,id=xhci",
                "-chardev", f"serial,id=cable,path={device.pty}",
                "-trace", "usb_serial_set_baud", "-trace", "usb_serial_set_data",
                "-trace", "usb_serial_set_flow_control", "-D", self.trace,
            ]
        for i in range(1, terminals + 1):
            command += ["-chardev", f"socket,id=s{i},path={sock(f's{i}')},server=on,wait=off"]
            command += arch.terminal_wiring(f"s{i}")
        self.qmp = None
        with open(sock("qemu.out"), "wb") as out:
            self.proc = subprocess.Popen(command, stdin=subprocess.DEVNULL, stdout=out,
                                         stderr=subprocess.STDOUT)
        try:
            self.guest = Guest(sock("s0"))
            self.terminals = [None] + [Terminal(sock(f"s{i}")) for i in range(1, terminals + 1)]
            if device:
                self.qmp = Qmp(sock("qmp"))
            if self.guest.term.stream.wait_for("@@ready\r?\n", 0, boot_timeout) is None:
                with open(sock("qemu.out"), errors="replace") as f:
                    qemu_said = f.read()[-1000:]
                raise AssertionError("the machine did not boot: " + self.guest.term.screen(0)[-2000:]
                                     + qemu_said)
        except BaseException:
            self.proc.kill()
            self.proc.wait()
            raise

    def tty(self, n):
        """The device name of the user's terminal n (1, 2) in the machine."""
        return self.arch.terminals[n - 1]

    def plug(self):
        self.qmp.execute("device_add", driver="usb-serial", chardev="cable", id="adapter")

    def unplug(self):
        self.qmp.execute("device_del", id="adapter")

    def trace_mark(self):
        return os.path.getsize(self.trace)

    def line_set(self, since):
        """What the guest asked the emulated adapter for since the mark:
        (rates with repeats folded, data formats, flow control modes)."""
        with open(self.trace, "rb") as f:
            f.seek(since)
            text = f.read().decode("latin-1")
        rates = []
        for rate in re.findall(r"usb_serial_set_baud \S+ \S+ baud rate (\d+)", text):
            if not rates or rates[-1] != int(rate):
                rates.append(int(rate))
        formats = set(re.findall(r"usb_serial_set_data \S+ \S+ (.*)", text))
        flows = re.findall(r"usb_serial_set_flow_control \S+ \S+ flow control (\d+)", text)
        return rates, formats, [int(f) for f in flows]

    def stop(self):
        self.proc.kill()
        self.proc.wait()
        for t in [self.guest.term] + self.terminals[1:]:
            t.sock.close()
        if self.qmp:
            self.qmp.file.close()
            self.qmp.sock.close()


# --- what every test's cases share ----------------------------------------

class MachineTest(unittest.TestCase):
    """One machine for all of a subclass's cases, which run in name order;
    each leaves the machine as the next one expects it. A subclass sets
    PREFIX and KEEP_VARIABLE and may override machine_files and SETUP, the
    machine's command that readies it for the cases, and CABLES, the cables
    it needs (each to a device model of its own: `devices`, `device` being
    the first, on the chardev "cable", the others on "cable1", ...). In a
    machine booted by run_shared, several subclasses take turns, each finding
    it bare."""

    ARGS = None
    PREFIX = "pel-vm-"
    KEEP_VARIABLE = "PEL_VM_KEEP"
    MEMORY = 256  # MiB; the initramfs is unpacked into it
    CABLES = 1
    SETUP = None
    shared = None  # the machine run_shared booted

    @classmethod
    def machine_files(cls):
        """(programs, files) the subclass adds to the initramfs."""
        return (), ()

    @classmethod
    def check_root(cls, root):
        """A look at the initramfs tree before it is packed."""

    @classmethod
    def boot(cls, descriptions):
        """A machine with the files of every description: (folder, vm, device)."""
        args = MachineTest.ARGS
        arch = arch_named(args.arch)
        folder = tempfile.mkdtemp(prefix=cls.PREFIX)
        kernel_dir = kernel(args.cache, arch)
        programs, files = [], []
        for d in descriptions:
            more_programs, more_files = d.machine_files()
            programs += list(more_programs)
            files += list(more_files)
        root, image = initramfs(folder, kernel_dir, args.pelupdate, programs, files, arch)
        for d in descriptions:
            d.check_root(root)
        device = PtyDevice(args.device, folder)
        # The other cables, unplugged like the first until a case plugs them.
        others, cables = [], []
        start = time.monotonic()
        try:
            for k in range(1, max(d.CABLES for d in descriptions)):
                os.makedirs(os.path.join(folder, f"device{k}"))
                others.append(PtyDevice(args.device, os.path.join(folder, f"device{k}")))
                cables += ["-chardev", f"serial,id=cable{k},path={others[-1].pty}"]
            machine = Machine(folder, kernel_dir, image, device, arch,
                              memory=max(d.MEMORY for d in descriptions), options=cables)
        except BaseException:
            for d in [device] + others:
                d.stop()
            raise
        machine.other_devices = others
        print(f"booted in {time.monotonic() - start:.1f} s", flush=True)
        status, name = machine.guest.run("uname -m")
        if (status, name.strip()) != (0, arch.name):
            machine.stop()
            device.stop()
            raise AssertionError(f"a machine of {arch.name} was asked for; uname -m: {name!r}")
        return folder, machine, device

    @classmethod
    def setUpClass(cls):
        if MachineTest.shared is not None:
            cls.folder, cls.vm, cls.device = MachineTest.shared
        else:
            cls.folder, cls.vm, cls.device = cls.boot([cls])
        cls.devices = [cls.device] + cls.vm.other_devices
        cls.guest = cls.vm.guest
        cls.plugged = False
        if cls.SETUP:
            status, out = cls.guest.run(cls.SETUP)
            if status != 0:
                cls.tearDownClass()
                raise AssertionError(f"{cls.SETUP}: {out}")

    @classmethod
    def tearDownClass(cls):
        if MachineTest.shared is not None:
            # Bare again for the next description.
            if cls.plugged:
                cls.vm.unplug()
                cls.device.command("unplug")
                cls.vm.qmp.wait_event("DEVICE_DELETED")
                cls.plugged = False
            cls.guest.run("release 2>/dev/null; true")
            status, out = cls.guest.run("bare")
            if status != 0:
                raise AssertionError(f"the machine cannot be made bare again: {out}")
            return
        cls.stop_machine(cls.folder, cls.vm, cls.device, cls.KEEP_VARIABLE)

    @staticmethod
    def stop_machine(folder, machine, device, keep_variable):
        machine.stop()
        for d in [device] + machine.other_devices:
            d.stop()
        if os.environ.get(keep_variable):
            print("kept", folder)
        else:
            shutil.rmtree(folder, ignore_errors=True)

    def guest_ok(self, command):
        """Runs a command in the machine that must succeed; its output."""
        status, out = self.guest.run(command)
        self.assertEqual(status, 0, f"{command}: {out}")
        return out

    def plug_cable(self):
        self.device.command("plug")
        self.vm.plug()
        type(self).plugged = True

    def unplug(self):
        self.vm.unplug()
        self.device.command("unplug")
        type(self).plugged = False
        self.vm.qmp.wait_event("DEVICE_DELETED")

    def start_run(self, terminal, folder):
        """Starts pelupdate on the user's terminal n; returns what finish_run needs."""
        self.guest_ok(f"prepare {folder}")
        screen = self.vm.terminals[terminal].stream.mark()
        return terminal, screen, self.guest.start(f"run {self.vm.tty(terminal)} {folder}")

    def answer(self, run, key="Y"):
        terminal, screen, since = run
        term = self.vm.terminals[terminal]
        # The prompt, or the run has ended without it.
        term.stream.wait_for(re.escape(PROMPT.rstrip("\n")) + "|" + re.escape(ERROR), screen, 30)
        if PROMPT.rstrip("\n") not in term.screen(screen):
            # The machine's answer to the run is taken here, not left to be
            # mistaken for the next command's.
            self.guest.finish(since)
            self.fail(f"no prompt: {term.screen(screen)!r}")
        term.type(key)

    def finish_run(self, run, timeout=60):
        """The console text and the exit status of a run."""
        terminal, screen, since = run
        status, out = self.guest.finish(since, timeout)
        self.assertEqual(status, 0, out)
        m = re.search(rf"status {self.vm.tty(terminal)} (\d+)", out)
        self.assertIsNotNone(m, out)
        return self.vm.terminals[terminal].screen(screen), int(m.group(1))

    def cable_pulled_during_block_2(self, folder):
        """A run whose cable is pulled while the device holds back the echo
        of block 2: the closing message within 3 s of the pull."""
        self.device.power_on(UNPLUG_IN_BLOCK_2)
        run = self.start_run(1, folder)
        self.answer(run)
        # Block 1 is done; the device holds back the echo of block 2.
        term = self.vm.terminals[1]
        self.assertIsNotNone(term.stream.wait_for(r"\n0 %\r?\n", run[1], 30), term.screen(run[1]))
        pulled = time.monotonic()
        self.unplug()
        self.assertIsNotNone(term.stream.wait_for(re.escape(ERROR), run[1], 10), term.screen(run[1]))
        took = time.monotonic() - pulled
        print(f"cable pulled: closing message after {took:.2f} s", flush=True)
        self.assertLess(took, 3.0)
        screen, status = self.finish_run(run)
        self.assertEqual(screen, VERSIONS + "Y \nErase OK.\n0 %\n" + ERROR)
        self.assertEqual(status, 0)

    def replugged_run_completes(self, folder):
        """After the pull and with the cable back: the device kept its state
        (erased, in its bootloader), so it no longer answers the handshake,
        and the run completes all the same."""
        run = self.start_run(1, folder)
        self.answer(run)
        screen, status = self.finish_run(run)
        self.assertEqual(screen, NO_MAIN_FIRMWARE + "Y \n" + PROGRESS + "FirmWare update OK.")
        self.assertEqual(status, 0)
        self.expect_flash()

    def expect_flash(self):
        # The last block carries the file to its end (version and CRC), then
        # zeros; past it the flash is still erased.
        flash = self.device.flash(4 * 512)
        file = update_file(PAYLOAD, 2, 0)
        self.assertEqual(flash[:3 * 512], file + bytes(3 * 512 - len(file)))
        self.assertEqual(flash[3 * 512:], b"\xff" * 512)

    def expect_erased(self):
        self.assertEqual(self.device.flash(4 * 512), b"\xff" * (4 * 512))

    def two_at_once(self):
        """Two instances started together on the two terminals, the one that
        reached the prompt answering Y: (the screen of the one that asked,
        the other's screen, the exit statuses by terminal)."""
        for folder in ("/home/pel/first", "/home/pel/second"):
            self.guest_ok(f"prepare {folder}")
        screens = {n: self.vm.terminals[n].stream.mark() for n in (1, 2)}
        since = self.guest.start("two /home/pel/first /home/pel/second")
        # Whichever instance got the adapter asks; the other has ended.
        end = time.monotonic() + 30
        asked = None
        while asked is None and time.monotonic() < end:
            for n in (1, 2):
                if PROMPT in self.vm.terminals[n].screen(screens[n]):
                    asked = n
            time.sleep(0.05)
        if asked is None:
            self.guest.finish(since)
            self.fail(f"no prompt: {({n: self.vm.terminals[n].screen(s) for n, s in screens.items()})}")
        self.vm.terminals[asked].type("Y")
        status, out = self.guest.finish(since, 60)
        self.assertEqual(status, 0, out)
        statuses = {str(n): re.search(rf"status {self.vm.tty(n)} (\d+)", out).group(1)
                    for n in (1, 2) if re.search(rf"status {self.vm.tty(n)} (\d+)", out)}
        other = 3 - asked
        return (self.vm.terminals[asked].screen(screens[asked]),
                self.vm.terminals[other].screen(screens[other]), statuses)


class CountingResult(unittest.TextTestResult):
    """A result that counts the cases of each description that ran and
    were not skipped."""

    def __init__(self, *args, **kwargs):
        super().__init__(*args, **kwargs)
        self.ran = {}

    def addSuccess(self, test):
        super().addSuccess(test)
        self.ran[type(test)] = self.ran.get(type(test), 0) + 1

    def addFailure(self, test, err):
        super().addFailure(test, err)
        self.ran[type(test)] = self.ran.get(type(test), 0) + 1


def all_ran(result, descriptions):
    """Whether every description ran a case: one that ran none (a filter
    that matched nothing, every case skipped) is no pass, whatever the
    others did."""
    idle = [d.__name__ for d in descriptions if not result.ran.get(d)]
    for name in idle:
        print(f"{name}: no case ran", flush=True)
    return not idle


def run_shared(descriptions):
    """The cases of every description in one boot, description after
    description, each given the machine bare; True when all passed."""
    MachineTest.shared = MachineTest.boot(descriptions)
    try:
        suite = unittest.TestSuite(unittest.defaultTestLoader.loadTestsFromTestCase(d)
                                   for d in descriptions)
        result = unittest.TextTestRunner(verbosity=2, resultclass=CountingResult).run(suite)
        return result.wasSuccessful() and all_ran(result, descriptions)
    finally:
        folder, machine, device = MachineTest.shared
        MachineTest.shared = None
        MachineTest.stop_machine(folder, machine, device, "PEL_VM_KEEP")


def arguments(parser):
    """The arguments every machine test takes."""
    parser.add_argument("--pelupdate", required=True)
    parser.add_argument("--device", required=True)
    parser.add_argument("--cache", default=os.path.join(cache_home(), "pelupdate-kernel"))
    parser.add_argument("--arch", default="x86_64",
                        choices=sorted(ARCHES) + sorted(a.debian for a in ARCHES.values()),
                        help="the machine's architecture (uname -m's or Debian's name); "
                             "pelupdate must be built for it")


def main(test_file_doc, extra_arguments=None):
    """Parses the common arguments (and the test's own), then runs the
    unittest cases of the calling module."""
    parser = argparse.ArgumentParser(description=test_file_doc,
                                     formatter_class=argparse.RawDescriptionHelpFormatter)
    arguments(parser)
    if extra_arguments:
        extra_arguments(parser)
    args, rest = parser.parse_known_args()
    MachineTest.ARGS = args
    program = unittest.main(module="__main__", argv=[sys.argv[0]] + rest, verbosity=2, exit=False,
                            testRunner=unittest.TextTestRunner(verbosity=2, resultclass=CountingResult))
    result = program.result
    # A filter that matched nothing, or every case skipped, is no pass.
    sys.exit(0 if result.wasSuccessful() and result.ran else 1)
