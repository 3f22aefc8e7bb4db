#!/usr/bin/env python3
"""An unchanged pelupdate (the test command gives it a release archive's)
against Linux's own ftdi_sio driver, in the shared QEMU machine (tests/machine/): a
stock Debian kernel, QEMU's emulated FTDI adapter and the project's device
model at the host end of its cable. No vendor library is where the loader
looks, so pelupdate finds the adapter through the driver. It runs as a user
in the group dialout, and its keys come from a terminal of its own (a serial
port of the machine), never from standard input.

One boot serves every case, in order: no driver, no adapter, a complete
update, the cable pulled and plugged back in, two instances at once, line
settings left on the adapter's tty by another program, in a boot shared with
other machine tests.

The same cases run on an x86-64 machine or, for an arm64 target,
on an aarch64 one (on Debian's arm64 kernel); the device model runs on the
host either way.

Booted by tests/machine/machines.py ("kernel-vm" in packaging/targets.txt),
which takes its arguments: pelupdate from the target's archive.
"""
import os
import re
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from machine_test import MachineTest  # noqa: E402
from machine_test import COMPLETE, ERROR, HEALTHY, HEARD_COMPLETE  # noqa: E402


class RealDriver(MachineTest):
    """Each case leaves the machine as the next one expects it."""

    PREFIX = "pel-kernel-"
    KEEP_VARIABLE = "PEL_KERNEL_KEEP"
    # Nowhere the dynamic loader looks: a machine shared with the vendor
    # library's test keeps that in a stash.
    SETUP = "no_vendor_library"
    driver_loaded = False

    @classmethod
    def check_root(cls, root):
        stash = os.path.join(root, "opt", "ftdi")
        for dirpath, _, files in os.walk(root):
            if dirpath != stash and any(f.startswith("libftd2xx") for f in files):
                sys.exit("a D2XX library would be in the machine")

    def load_driver(self):
        if not self.driver_loaded:
            self.assertEqual(self.guest.run("load_driver"), (0, ""))
            type(self).driver_loaded = True

    def plug(self):
        """Plugs the adapter in; the name of its node."""
        self.load_driver()
        self.plug_cable()
        out = self.guest_ok("adapter")
        m = re.fullmatch(r"adapter (ttyUSB\d+) root:dialout 660\n", out)
        self.assertIsNotNone(m, out)
        return m.group(1)

    def test_1_no_driver_then_no_adapter(self):
        status, out = self.guest.run("su -s /bin/sh pel -c id")
        self.assertEqual(status, 0, out)
        self.assertRegex(out, r"^uid=1000\(pel\) gid=1000\(pel\) groups=[^ ]+\n$")
        self.assertEqual(sorted(re.search(r"groups=(\S+)", out).group(1).split(",")),
                         ["1000(pel)", "20(dialout)"])
        for state in ("driver not loaded", "driver loaded, no adapter"):
            with self.subTest(state):
                start = time.monotonic()
                screen, status = self.finish_run(self.start_run(1, "/home/pel/none"))
                self.assertEqual(screen, ERROR)
                self.assertEqual(status, 0)
                self.assertLess(time.monotonic() - start, 10)
            if state == "driver not loaded":
                self.load_driver()
                self.assertEqual(self.guest.run("ls /sys/bus/usb-serial/drivers/ftdi_sio | grep tty")[0], 1)

    def test_2_complete_update(self):
        self.assertEqual(self.plug(), "ttyUSB0")
        status, before = self.guest.run("latency ttyUSB0")
        self.assertEqual(status, 0, before)
        self.assertNotEqual(before.strip(), "1")  # not yet in low-latency mode
        heard = self.device.power_on(HEALTHY)
        trace = self.vm.trace_mark()

        start = time.monotonic()
        run = self.start_run(1, "/home/pel/complete")
        self.answer(run)
        screen, status = self.finish_run(run)
        print(f"complete update: {time.monotonic() - start:.1f} s", flush=True)
        self.assertEqual(screen, COMPLETE)
        self.assertEqual(status, 0)
        self.expect_flash()
        # The handshake at 1,500,000 baud, everything after at 115,200, 8N1
        # throughout: as the device heard it, and as the driver set it.
        self.assertEqual(self.device.heard(heard), HEARD_COMPLETE)
        # 115,384 is the FT232BM's nearest rate to 115,200 (3 MHz / 26); the
        # adapter starts at the tty's default 9600 when first opened.
        rates, formats, flows = self.vm.line_set(trace)
        self.assertEqual([r for r in rates if r != 9600], [1500000, 115384], rates)
        self.assertEqual(formats, {"parity N, data bits 8, stop bits 1"})
        self.assertEqual(flows[-1], 0, flows)  # no flow control
        # The driver's low-latency mode was taken, and stays with the port.
        self.assertEqual(self.guest.run("latency ttyUSB0"), (0, "1\n"))

    def test_3_cable_pulled_during_block_2_then_plugged_back(self):
        if not self.plugged:
            self.plug()
        # Another program keeps the old node open across the pull, so the
        # driver gives the adapter the next number when it comes back.
        status, out = self.guest.run("adapter")
        self.assertEqual(status, 0, out)
        node = out.split()[1]
        self.assertEqual(self.guest.run(f"hold {node}"), (0, ""))
        self.cable_pulled_during_block_2("/home/pel/unplug")
        self.assertEqual(self.guest.run("gone"), (0, ""))

        # Plugged back in: the device kept its state (erased, in its
        # bootloader), so it no longer answers the handshake.
        self.assertEqual(self.plug(), "ttyUSB%d" % (int(node[6:]) + 1))
        self.assertEqual(self.guest.run("release"), (0, ""))
        self.replugged_run_completes("/home/pel/replugged")

    def test_4_two_instances_at_once(self):
        if not self.plugged:
            self.plug()
        heard = self.device.power_on(HEALTHY)
        trace = self.vm.trace_mark()
        asked, other, statuses = self.two_at_once()
        self.assertEqual(statuses, {"1": "0", "2": "0"})
        self.assertEqual(asked, COMPLETE)
        self.assertEqual(other, ERROR)
        self.expect_flash()
        # The device heard one run at the bootloader's rate: the instance
        # that ended never reached the bootloader.
        stretches = self.device.heard(heard)
        self.assertEqual(stretches[1:], HEARD_COMPLETE[1:], stretches)
        self.assertEqual(stretches[0][:2], HEARD_COMPLETE[0][:2], stretches)
        # Nor did it touch the adapter at all: one handshake request, and the
        # driver was asked for the rates of one run only. The adapter stays
        # claimed through the updater's close and reopen after the handshake,
        # so an instance that comes in that pause stays out too.
        self.assertEqual(stretches[0][2], 6, stretches)
        # (The driver first restores the rate the port had when last closed.)
        rates, _, _ = self.vm.line_set(trace)
        self.assertEqual(rates.count(1500000), 1, rates)
        self.assertEqual(rates[rates.index(1500000):], [1500000, 115384], rates)

    def test_5_settings_left_on_the_adapter(self):
        # A terminal program left the adapter at 9600 baud, 7E1, with RTS/CTS
        # flow control; the tty keeps that until the adapter is unplugged,
        # and the driver gives it to the chip again when the tty is opened.
        if not self.plugged:
            self.plug()
        node = self.guest_ok("adapter").split()[1]
        heard = self.device.power_on(HEALTHY)
        self.guest_ok(f"stty -F /dev/{node} 9600 cs7 parenb -parodd -cstopb crtscts")
        trace = self.vm.trace_mark()
        run = self.start_run(1, "/home/pel/left")
        self.answer(run)
        screen, status = self.finish_run(run)
        self.assertEqual(screen, COMPLETE)
        self.assertEqual(status, 0)
        self.expect_flash()
        self.assertEqual(self.device.heard(heard), HEARD_COMPLETE)
        # The chip's settings, request by request: 7E1 with RTS/CTS as the
        # tty is opened, 8N1 without flow control whenever the run set a rate.
        with open(self.vm.trace, "rb") as f:
            f.seek(trace)
            requests = re.findall(r"usb_serial_set_(baud|data|flow_control) \S+ \S+ (.*)",
                                  f.read().decode("latin-1"))
        line = {}
        at_rates = []
        for kind, value in requests:
            line[kind] = value
            if kind == "baud" and value in ("baud rate 1500000", "baud rate 115384"):
                at_rates.append((line["baud"], line.get("data"), line.get("flow_control")))
        self.assertIn(("data", "parity E, data bits 7, stop bits 1"), requests, requests)
        self.assertIn("flow_control", [k for k, v in requests if v != "flow control 0"], requests)
        rates = [r for i, (r, _, _) in enumerate(at_rates) if i == 0 or at_rates[i - 1][0] != r]
        self.assertEqual(rates, ["baud rate 1500000", "baud rate 115384"], requests)
        for state in at_rates + [(line["baud"], line["data"], line["flow_control"])]:
            self.assertEqual(state[1:], ("parity N, data bits 8, stop bits 1", "flow control 0"), requests)

