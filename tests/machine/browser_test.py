#!/usr/bin/env python3
"""The real path of the page: the web archive's page in headless Chromium
inside the QEMU machine of the machine tests (machine_test.py), its
serial port the emulated FT232 bound to ftdi_sio, seen by Chromium through
udev and granted to the page by the enterprise policy; the device model at
the far end of the cable (pty_device). Cases, on one boot and one browser: a
complete update (text byte for byte, flash, the rates the driver was asked
for), N, the cable pulled during block 2 and a rerun that
completes, and Stop during programming.

The browser's userland is the host's own file system, shared read-only over
9p (init/browser.sh): the Debian chromium, udev, Node and Python the host
has (the test command installs chromium and udev); nothing is installed in the
machine, so it runs in a machine of the host's architecture only. The
page's driver (tests/web/vm_driver.mjs) and the page harness it imports
are the web tests'. machines.py boots it.
"""
import json
import os
import shutil
import sys
import tempfile
import time
import zipfile

HERE = os.path.dirname(os.path.abspath(__file__))
WEB = os.path.join(HERE, "..", "web")
sys.path.insert(0, HERE)
from machine_test import VERSIONS, MachineTest, update_file  # noqa: E402

PAGE_PORT = 8123
# 24 blocks: long enough for Stop to land before the last one under emulation.
PAYLOAD = bytes((i * 29 + i // 512) & 0xFF for i in range(24 * 512 - 60))
PROGRESS = "Erase OK.\n" + "".join(f"{p} %\n" for p in dict.fromkeys(b * 512 * 100 // len(PAYLOAD)
                                                                      for b in range(24)))
COMPLETE = VERSIONS + "Y \n" + PROGRESS + "FirmWare update OK."


def log(text):
    print(text, flush=True)


class BrowserInMachine(MachineTest):
    PREFIX = "pel-browser-vm-"
    KEEP_VARIABLE = "PEL_BROWSERVM_KEEP"
    INIT = "browser.sh"
    PELUPDATE = False
    MEMORY = 3072
    CPU = ["-cpu", "max", "-smp", "2"]

    @classmethod
    def machine_files(cls):
        """The policy that grants the adapter to the page; the page and the
        driver in a folder shared writable (made before the machine, gone
        with the test)."""
        args = MachineTest.ARGS
        cls.host_work = tempfile.mkdtemp(prefix=cls.PREFIX + "host-")
        cls.work = os.path.join(cls.host_work, "work")
        site = os.path.join(cls.work, "site")
        with zipfile.ZipFile(args.web) as z:
            z.extractall(cls.work)
        (top,) = [d for d in os.listdir(cls.work)]
        os.rename(os.path.join(cls.work, top), site)
        # The file beside the page: offered first, as a maker publishes it.
        with open(os.path.join(site, "PelBoot_VQ.fwu"), "wb") as f:
            f.write(update_file(PAYLOAD, 2, 0))
        for name in ("vm_driver.mjs", "harness.mjs", "fake_serial.js", "fake_usb.js"):
            shutil.copy(os.path.join(WEB, name), cls.work)
        cls.out = os.path.join(cls.work, "out")
        policy_file = os.path.join(cls.host_work, "serial-policy.json")
        policy = {"SerialAllowUsbDevicesForUrls": [
            {"devices": [{"vendor_id": 0x0403, "product_id": 0x6001}],
             "urls": [f"http://127.0.0.1:{PAGE_PORT}"]}]}
        with open(policy_file, "w") as f:
            json.dump(policy, f)
        return (), [(policy_file, "/etc/serial-policy.json")]

    @classmethod
    def shares(cls):
        return [("host", "/", True), ("pagework", cls.work, False)]

    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        cls.device.power_on("erase_ms 50\n")
        try:
            # The driver, udev, then the cable, then the browser.
            status, out = cls.guest.run("load_driver && udev", timeout=120)
            if status != 0:
                raise AssertionError(f"udev did not start: {out}")
            cls.plug_at_start()
            status, out = cls.guest.run("port", timeout=120)
            if status != 0:
                raise AssertionError(f"udev never saw the adapter's port: {out}")
        except BaseException:
            cls.tearDownClass()
            raise

    @classmethod
    def plug_at_start(cls):
        cls.device.command("plug")
        cls.vm.plug()
        cls.plugged = True

    @classmethod
    def tearDownClass(cls):
        if MachineTest.shared is not None:
            # udev lets the driver go with the machine made bare.
            cls.guest.run("pkill -x systemd-udevd; true")
        super().tearDownClass()
        shutil.rmtree(cls.host_work, ignore_errors=True)

    def driver(self, cases):
        return self.guest.start(
            f"inroot /usr/bin/node /work/vm_driver.mjs --site /work/site --out /work/out "
            f"--playwright {os.path.abspath(MachineTest.ARGS.playwright)} --port {PAGE_PORT} --cases {','.join(cases)}")

    def wait_line(self, pattern, since, timeout):
        """The driver's line, or a failure as soon as the driver has ended."""
        m = self.guest.term.stream.wait_for(f"(?:{pattern})|@@ \\d+\r?\n", since, timeout)
        if m is None or m.group(0).startswith("@@ "):
            raise AssertionError(f"waited for {pattern}: {self.guest.term.screen(since)[-3000:]}")
        return m

    def transcript(self, name):
        with open(os.path.join(self.out, name + ".txt"), encoding="latin-1") as f:
            return f.read()

    def hint(self, name):
        with open(os.path.join(self.out, name + ".hint")) as f:
            return f.read()

    def go(self, case, since, scenario="erase_ms 50\n"):
        """A fresh device for the case, then the driver goes on."""
        self.wait_line(rf"@@ready {case}\r?\n", since, 600)
        heard = self.device.power_on(scenario)
        self.guest.term.type("go\n")
        return heard

    def test_the_technicians_runs(self):
        since = self.driver(["complete", "decline", "pull", "rerun", "stop"])
        started = time.monotonic()
        file = update_file(PAYLOAD, 2, 0)
        try:
            # The complete update: the rates the driver was asked for, in order.
            mark = self.vm.trace_mark()
            heard = self.go("complete", since)
            self.wait_line(r"@@done complete", since, 600)
            rates, formats, _ = self.vm.line_set(mark)
            self.assertEqual(self.transcript("complete"), COMPLETE)
            # The handshake at 1,500,000 baud, the rest at 115,200 (the
            # FT232BM's nearest, 115,384), 8N1: as the driver was asked for
            # it (the tty opens at its default 9600 first), and as the device
            # heard it.
            self.assertEqual([r for r in rates if r != 9600], [1500000, 115384], rates)
            self.assertEqual(self.device.heard(heard), [(1500000, "8N1", 6), (115200, "8N1", 4 + 8 + 24 * 513)])
            self.assertEqual(formats, {"parity N, data bits 8, stop bits 1"})
            flash = self.device.flash(26 * 512)
            self.assertEqual(flash[:len(file)], file)
            self.assertEqual(flash[24 * 512:], b"\xff" * 1024)

            self.go("decline", since)
            self.wait_line(r"@@done decline", since, 300)
            self.assertEqual(self.transcript("decline"), VERSIONS + "N \nExit.")
            self.assertEqual(self.device.flash(26 * 512), b"\xff" * (26 * 512))

            # The cable pulled during block 2: once the device has taken block 1.
            mark = self.device.stream.mark()
            self.go("pull", since, "erase_ms 50\nprogram_ms 30\n")
            mark = self.device.stream.mark()
            m = self.device.stream.wait_for(r"(?m)^programmed 1$", mark, 300)
            self.assertIsNotNone(m, "the device never took block 1")
            self.vm.unplug()
            self.device.command("unplug")
            self.vm.qmp.wait_event("DEVICE_DELETED")
            self.wait_line(r"@@pulled", since, 300)
            text = self.transcript("pull")
            self.assertTrue(text.startswith(VERSIONS + "Y \nErase OK.\n"), text)
            self.assertTrue(text.endswith("\nData exchange error."), text)
            self.assertIn("went away", self.hint("pull"))

            # Back in: udev sees it, the page finds it granted, the rerun
            # (the device still in its bootloader, its flash half-written) completes.
            self.wait_line(r"@@ready rerun\r?\n", since, 300)
            self.device.command("plug")
            self.vm.plug()
            self.guest.term.type("go\n")
            self.wait_line(r"@@done rerun", since, 600)
            self.assertTrue(self.transcript("rerun").endswith("Y \n" + PROGRESS + "FirmWare update OK."),
                            self.transcript("rerun"))
            flash = self.device.flash(26 * 512)
            self.assertEqual(flash[:len(file)], file)

            # A device slow to program: Stop, pressed once the first block is
            # on its way, lands well before the last one however busy the
            # machine is.
            self.go("stop", since, "erase_ms 50\nprogram_ms 300\n")
            self.wait_line(r"@@done stop", since, 600)
            text = self.transcript("stop")
            self.assertTrue(text.startswith(VERSIONS + "Y \nErase OK.\n0 %\n"), text)
            self.assertTrue(text.endswith("\nFirmware update terminated by user."), text)
            self.assertNotEqual(self.device.flash(26 * 512)[:len(file)], file)
            status, out = self.guest.finish(since, 120)
            self.assertEqual(status, 0, out)
            self.assertNotIn("@@pageerror", out)
            log("\n".join(line for line in out.splitlines() if line.startswith(("@@browser", "@@done"))))
            log(f"all cases: {time.monotonic() - started:.1f} s")
        except BaseException:
            log(self.guest.term.screen(since)[-4000:])
            raise


def arguments(parser):
    parser.add_argument("--web", required=True, help="the web archive (.zip)")
    parser.add_argument("--playwright", required=True, help="playwright-core's folder")
