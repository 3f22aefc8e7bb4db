"""What the machine tests share: a test is a description (a subclass of
MachineTest): the files its initramfs adds, its addition to the machine's
init, its shares, processor, memory and cables, the command that readies
the machine for it, and its cases. One boot serves all of a description's
cases, in order; run_shared boots one machine for several descriptions
(machines.py), each leaving it bare for the next.

The machine is a stock Debian kernel under QEMU (TCG), QEMU's emulated FTDI
adapter (an FT232BM on an xHCI bus, plugged and pulled through QMP), and the
device model at the host end of its cable (pty_device). Its userland is a
busybox initramfs whose init (init.sh) runs the host's commands on the first
serial port; the second and third are the user's terminals.
"""
import binascii
import os
import re
import shutil
import tempfile
import time
import unittest

import cache
from arches import arch_named
from image import initramfs
from qemu import Machine, PtyDevice

HERE = os.path.dirname(os.path.abspath(__file__))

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
    # QEMU's processor options, or None for any: descriptions that ask for
    # different ones cannot share a boot.
    CPU = None
    INIT = None  # its file in init/, sourced by init.sh at boot
    PELUPDATE = True  # the program under test (--pelupdate) at /usr/bin/pelupdate
    shared = None  # the machine run_shared booted

    @classmethod
    def fetch(cls):
        """Fills the caches the subclass takes from (their default places),
        so that a run can fetch ahead of the boot (machines.py --fetch)."""

    @classmethod
    def machine_files(cls):
        """(programs, files) the subclass adds to the initramfs."""
        return (), ()

    @classmethod
    def shares(cls):
        """(tag, host folder, read-only) of the folders shared over 9p."""
        return ()

    @classmethod
    def check_root(cls, root):
        """A look at the initramfs tree before it is packed."""

    @classmethod
    def boot(cls, descriptions, boot_timeout=120):
        """A machine with what every description asks for: (folder, vm, device)."""
        args = MachineTest.ARGS
        arch = arch_named(args.arch)
        folder = tempfile.mkdtemp(prefix=cls.PREFIX)
        kernel_dir = cache.kernel(args.cache, arch)
        fw = os.path.join(folder, "PelBoot_VQ.fwu")
        with open(fw, "wb") as f:
            f.write(update_file(PAYLOAD, 2, 0))
        programs, files, fragments, shares, options = [], [(fw, "/fw/PelBoot_VQ.fwu")], [], [], []
        if any(d.PELUPDATE for d in descriptions):
            programs.append((args.pelupdate, "/usr/bin/pelupdate"))
        for d in descriptions:
            more_programs, more_files = d.machine_files()
            programs += list(more_programs)
            files += list(more_files)
            if d.INIT:
                fragments.append(os.path.join(HERE, "init", d.INIT))
            shares += list(d.shares())
        cpus = {tuple(d.CPU) for d in descriptions if d.CPU is not None}
        if len(cpus) > 1:
            raise AssertionError(f"descriptions that ask for different processors in one boot: {cpus}")
        options = list(next(iter(cpus), ()))
        boot_modules = arch.boot_modules + (cache.SHARE_MODULES if shares else [])
        root, image = initramfs(folder, kernel_dir, arch, boot_modules, programs, files, fragments)
        for d in descriptions:
            d.check_root(root)
        device = PtyDevice(args.device, folder)
        # The other cables, unplugged like the first until a case plugs them.
        others = []
        start = time.monotonic()
        try:
            for k in range(1, max(d.CABLES for d in descriptions)):
                os.makedirs(os.path.join(folder, f"device{k}"))
                others.append(PtyDevice(args.device, os.path.join(folder, f"device{k}")))
                options += ["-chardev", f"serial,id=cable{k},path={others[-1].pty}"]
            machine = Machine(folder, kernel_dir, image, device, arch,
                              memory=max(d.MEMORY for d in descriptions), options=options, shares=shares,
                              boot_timeout=boot_timeout)
        except BaseException:
            for d in [device] + others:
                d.stop()
            raise
        machine.other_devices = others
        print(f"booted in {time.monotonic() - start:.1f} s: " + ", ".join(d.__name__ for d in descriptions),
              flush=True)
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
