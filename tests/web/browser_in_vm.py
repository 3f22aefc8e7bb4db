#!/usr/bin/env python3
"""The real path of the page: the web archive's page in headless Chromium
inside the QEMU machine of the adapter tests (tests/kernel/vm.py), its
serial port the emulated FT232 bound to ftdi_sio, seen by Chromium through
udev and granted to the page by the enterprise policy; the device model at
the far end of the cable (pty_device). Cases, on one boot and one browser: a
complete update (text byte for byte, flash, the rates the driver was asked
for), N, the cable pulled during block 2 and a rerun that
completes, and Stop during programming.

The machine's userland is the host's own file system, shared read-only over
9p: the Debian chromium, udev, Node and Python the host has (the test
command installs chromium); nothing is installed in the machine.

Usage: browser_in_vm.py --zip WEB.zip --device PTY_DEVICE --playwright DIR
"""
import argparse
import json
import os
import re
import shutil
import sys
import tempfile
import time
import unittest
import zipfile

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "kernel"))
import vm  # noqa: E402

ARGS = None
PAGE_PORT = 8123
# 24 blocks: long enough for Stop to land before the last one under emulation.
PAYLOAD = bytes((i * 29 + i // 512) & 0xFF for i in range(24 * 512 - 60))
VERSIONS = vm.VERSIONS
PROGRESS = "Erase OK.\n" + "".join(f"{p} %\n" for p in dict.fromkeys(b * 512 * 100 // len(PAYLOAD)
                                                                      for b in range(24)))
COMPLETE = VERSIONS + "Y \n" + PROGRESS + "FirmWare update OK."


def log(text):
    print(text, flush=True)


def initramfs(folder, kernel_dir):
    root = os.path.join(folder, "initramfs")
    vm.busybox_root(root, ("modules", "etc", "dev", "proc", "sys", "tmp"),
                    os.path.join(HERE, "browser_vm_init.sh"))
    modules = vm.kernel_modules(kernel_dir, list(vm.MODULES) + vm.SHARE_MODULES)
    for m in modules:
        shutil.copy(m, os.path.join(root, "modules"))
    with open(os.path.join(root, "etc/boot-modules"), "w") as f:
        f.write("".join(os.path.basename(m)[:-3] + "\n" for m in modules))
    policy = {"SerialAllowUsbDevicesForUrls": [
        {"devices": [{"vendor_id": 0x0403, "product_id": 0x6001}],
         "urls": [f"http://localhost:{PAGE_PORT}"]}]}
    with open(os.path.join(root, "etc/serial-policy.json"), "w") as f:
        json.dump(policy, f)
    return vm.pack_initramfs(root, os.path.join(folder, "initramfs.cpio"))


class BrowserInMachine(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.folder = tempfile.mkdtemp(prefix="pel-browser-vm-")
        cls.work = os.path.join(cls.folder, "work")
        site = os.path.join(cls.work, "site")
        with zipfile.ZipFile(ARGS.zip) as z:
            z.extractall(cls.work)
        (top,) = [d for d in os.listdir(cls.work)]
        os.rename(os.path.join(cls.work, top), site)
        # The file beside the page: offered first, as a maker publishes it.
        with open(os.path.join(site, "PelBoot_VQ.fwu"), "wb") as f:
            f.write(vm.update_file(PAYLOAD, 2, 0))
        for name in ("vm_driver.mjs", "harness.mjs", "fake_serial.js"):
            shutil.copy(os.path.join(HERE, name), cls.work)
        cls.out = os.path.join(cls.work, "out")
        start = time.monotonic()
        kernel_dir = vm.kernel(ARGS.cache)
        image = initramfs(cls.folder, kernel_dir)
        cls.device = vm.PtyDevice(ARGS.device, cls.folder)
        cls.device.power_on("erase_ms 50\n")
        try:
            cls.vm = vm.Machine(cls.folder, kernel_dir, image, cls.device, terminals=0, memory=3072,
                                options=["-cpu", "max", "-smp", "2",
                                         "-virtfs", "local,path=/,mount_tag=host,security_model=none,readonly=on",
                                         "-virtfs", f"local,path={cls.work},mount_tag=work,security_model=none"])
        except BaseException:
            cls.device.stop()
            raise
        cls.guest = cls.vm.guest
        log(f"booted in {time.monotonic() - start:.1f} s")
        try:
            # udev first, then the cable, then the browser.
            status, out = cls.guest.run("udev", timeout=120)
            if status != 0:
                raise AssertionError(f"udev did not start: {out}")
            cls.vm.plug()
            status, out = cls.guest.run("port", timeout=120)
            if status != 0:
                raise AssertionError(f"udev never saw the adapter's port: {out}")
        except BaseException:
            cls.tearDownClass()
            raise

    @classmethod
    def tearDownClass(cls):
        cls.vm.stop()
        cls.device.stop()
        if os.environ.get("PEL_BROWSERVM_KEEP"):
            log("kept " + cls.folder)
        else:
            shutil.rmtree(cls.folder, ignore_errors=True)

    def driver(self, cases):
        return self.guest.start(
            f"inroot /usr/bin/node /work/vm_driver.mjs --site /work/site --out /work/out "
            f"--playwright {ARGS.playwright} --port {PAGE_PORT} --cases {','.join(cases)}")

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
        file = vm.update_file(PAYLOAD, 2, 0)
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

            self.go("stop", since, "erase_ms 50\nprogram_ms 30\n")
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


def main():
    global ARGS
    parser = argparse.ArgumentParser()
    parser.add_argument("--zip", required=True)
    parser.add_argument("--device", required=True)
    parser.add_argument("--playwright", required=True)
    parser.add_argument("--cache", default=os.path.join(vm.cache_home(), "pelupdate-kernel"))
    ARGS, rest = parser.parse_known_args()
    ARGS.zip, ARGS.device = os.path.abspath(ARGS.zip), os.path.abspath(ARGS.device)
    ARGS.playwright = os.path.abspath(ARGS.playwright)
    result = unittest.main(argv=[sys.argv[0]] + rest, verbosity=2, exit=False).result
    # A filter that matched nothing, or every case skipped, is no pass.
    sys.exit(0 if result.wasSuccessful() and result.testsRun > len(result.skipped) else 1)


if __name__ == "__main__":
    main()
