"""A QEMU machine (TCG) and the host's ends of its lines: its command line on
the first serial port (Guest), the users' terminals, QMP, and the device
model at the host end of the emulated FTDI adapter's cable (PtyDevice)."""
import contextlib
import json
import os
import re
import socket
import subprocess
import threading
import time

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
    the machine's `memory` (MiB); `options` go to QEMU as they are; `shares`
    are (tag, host folder, read-only) for 9p."""

    def __init__(self, folder, kernel_dir, image, device, arch, terminals=2, memory=256,
                 options=(), shares=(), boot_timeout=120):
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
        for tag, path, readonly in shares:
            command += ["-virtfs", f"local,path={path},mount_tag={tag},security_model=none"
                                   + (",readonly=on" if readonly else "")]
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

    @contextlib.contextmanager
    def yielding(self):
        """Within the block, the machine's processors yield to those of the
        machines beside it: for work that keeps no pace of its own (making a
        Wine prefix) beside programs that keep the device's. Only where the
        priority can be raised again afterwards (root)."""
        if os.geteuid() != 0:
            yield
            return
        self.set_nice(19)
        try:
            yield
        finally:
            self.set_nice(0)

    def set_nice(self, value):
        # Every thread of QEMU's: its processors are threads of their own.
        for task in os.listdir(f"/proc/{self.proc.pid}/task"):
            try:
                os.setpriority(os.PRIO_PROCESS, int(task), value)
            except ProcessLookupError:
                pass

    def stop(self):
        self.proc.kill()
        self.proc.wait()
        for t in [self.guest.term] + self.terminals[1:]:
            t.sock.close()
        if self.qmp:
            self.qmp.file.close()
            self.qmp.sock.close()


