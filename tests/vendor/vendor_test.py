#!/usr/bin/env python3
"""An unchanged pelupdate (the test command gives it the x86-64 archive's)
with FTDI's own D2XX library for Linux, in the shared QEMU machine
(tests/machine/, in a boot shared with other machine tests): QEMU's emulated FTDI adapter, the USB stack without the
ftdi_sio driver, the vendor's libftd2xx.so put in /usr/lib from its stash, and the adapter's node in the USB device filesystem made
root:dialout 0660 as a udev rule would. pelupdate runs as a user in dialout,
with keys on a terminal of its own; the device model is at the far end of
the adapter's cable.

One boot serves every case, in order: no USB device filesystem, no adapter,
a complete update, a rejected block and a garbled echo, declined at the
prompt, the same D2XX call sequences on the vendor's library and on the
simulated one (which must agree), the cable pulled and plugged back in, two
instances at once, and last ftdi_sio bound to the adapter, where the vendor's
library cannot open it and pelupdate takes the tty way.

The library is fetched once into a cache (vendor_library.py).

Booted by tests/machine/machines.py ("vendor-vm" in packaging/targets.txt),
which takes its arguments: --probe D2XX_PROBE --sim-library SIM_LIBFTD2XX
[--vendor-cache DIR].
"""
import os
import re
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "machine"))
sys.path.insert(0, HERE)
from machine_test import MachineTest  # noqa: E402
from machine_test import (COMPLETE, ERROR, HEALTHY, HEARD_COMPLETE, NO_MAIN_FIRMWARE, PROGRESS,  # noqa: E402
                VERSIONS)
from vendor_library import default_cache, vendor_library  # noqa: E402

LIBRARY = "/usr/lib/libftd2xx.so"  # where the machine's SETUP puts it
STASH = "/opt/ftdi/libftd2xx.so"

# --- D2XX call sequences, for the vendor's library and the simulated one ---
# Each runs in a process of its own against a device fresh from power-on:
# the bootloader at 115,200 baud, answering the version query with four
# bytes, the erase code with 0x0F and 0xF0, and echoing each block.
BOOTLOADER = "start_in_bootloader 1\nerase_ms 50\n"
QUERY = "A73C90E4"  # answered with 01 05 01 09
ERASE = "3ED107C562B49F28"
BLOCK = "5A" * 512
SEQUENCES = [
    ("open, configure, close", BOOTLOADER, "open config:115200 close"),
    ("a second open of the open adapter; closing the handle it did not give",
     BOOTLOADER, "open open2 close2 config:115200 close"),
    ("write, then read with the answer waiting, then read with nothing coming",
     BOOTLOADER, f"open config:115200 write:{QUERY} sleep:100 read:4 read:4 close"),
    ("write, then read at once", BOOTLOADER, f"open config:115200 write:{QUERY} read:4 close"),
    ("a read asking for more than comes", BOOTLOADER, f"open config:115200 write:{QUERY} read:8 close"),
    ("read timeouts of different lengths", BOOTLOADER,
     "open config:115200 timeouts:100 read:4 timeouts:1000 read:1 timeouts:300 read:512 close"),
    ("purge of the receive buffer with the answer waiting", BOOTLOADER,
     f"open config:115200 write:{QUERY} sleep:100 purge:1 read:4 close"),
    ("purge of the transmit buffer, and of both, then an exchange", BOOTLOADER,
     f"open config:115200 purge:2 write:{QUERY} read:4 purge:3 write:{QUERY} read:4 close"),
    ("latency timer set and read back", BOOTLOADER,
     "open config:115200 latency:2 getlatency latency:255 getlatency latency:1 getlatency "
     "latency:0 getlatency close"),
    ("baud rates at the chip's limits; a refused rate leaves the line as it was", BOOTLOADER,
     f"open config:115200 baud:183 baud:184 baud:3090000 baud:3100000 baud:0 baud:115200 "
     f"baud:4000000 write:{QUERY} read:4 close"),
    ("the erase, and a block echoed and judged", BOOTLOADER,
     f"open config:115200 write:{ERASE} read:1 read:1 write:{BLOCK} read:512 write:01 read:1 close"),
    # The library checks its handles: these return 1, and a read or write
    # leaves the count as it was (the probe's 4294967295).
    ("calls on a closed handle", BOOTLOADER,
     "open config:115200 close purge:3 baud:9600 timeouts:100 latency:2 getlatency write:00 read:1 "
     "close"),
    ("calls after the cable is pulled", BOOTLOADER,
     f"open config:115200 write:{QUERY} read:4 unplug write:{QUERY} read:4 purge:3 config:115200 "
     "latency:2 getlatency close open"),
    ("no adapter", "no_device 1\n", "open"),
]
# A read that ends short, by its timeout or by failing, takes the same time
# on both, within this (a busy host makes either late; a sequence that
# differs in time alone is run again on the simulated side once); one that
# gets all it asked for depends on line timing and latency, which QEMU's
# adapter lacks, and is not timed.
READ_TOLERANCE_MS = 100


def results(output):
    """The probe's result lines, split into words."""
    return [line.split()[1:] for line in output.splitlines()
            if line.startswith("probe ") and line.split()[1:] != ["unplug"]]


def differences(vendor, simulated, requested):
    """What differs between two runs of a sequence, in words; `requested`
    holds, by result line, the byte count each read asked for."""
    found = []
    for i in range(max(len(vendor), len(simulated))):
        v = vendor[i] if i < len(vendor) else ["(nothing)"]
        s = simulated[i] if i < len(simulated) else ["(nothing)"]
        if v[0] != s[0]:
            found.append(f"step {i}: vendor {v}, simulated {s}")
        elif v[0] == "read":
            status, count, ms = v[1], v[2], float(v[3])
            if [status, count] + v[4:] != [s[1], s[2]] + s[4:]:
                found.append(f"step {i}: vendor {v}, simulated {s}")
            elif int(count) < requested[i] and abs(ms - float(s[3])) > READ_TOLERANCE_MS:
                found.append(f"step {i}: read took {ms:.0f} ms on the vendor's, {s[3]} on the simulated"
                             " (timing)")
        elif v[0] == "close":
            if v[1] != s[1]:  # FT_Close's time is QEMU's, not the library's
                found.append(f"step {i}: vendor {v}, simulated {s}")
        elif v != s:
            found.append(f"step {i}: vendor {v}, simulated {s}")
    return found


class VendorLibrary(MachineTest):
    """Each case leaves the machine as the next one expects it."""

    PREFIX = "pel-vendor-"
    KEEP_VARIABLE = "PEL_VENDOR_KEEP"
    SETUP = "vendor_library"

    @classmethod
    def fetch(cls):
        vendor_library(default_cache())

    @classmethod
    def machine_files(cls):
        args = MachineTest.ARGS
        return [(args.probe, "/usr/bin/d2xx_probe")], [(vendor_library(args.vendor_cache), STASH)]

    def plug(self):
        """Plugs the adapter in; its node in the USB device filesystem."""
        self.guest_ok("load_usb")
        self.plug_cable()
        out = self.guest_ok("usbnode")
        m = re.fullmatch(r"usbnode (/dev/bus/usb/\d+/\d+) root:dialout 660\n", out)
        self.assertIsNotNone(m, out)
        return m.group(1)

    def ensure_plugged(self):
        if not self.plugged:
            self.plug()

    def run_update(self, folder, scenario, key="Y"):
        """A run answered with `key`: (screen, exit status, what the device
        heard)."""
        heard = self.device.power_on(scenario)
        run = self.start_run(1, folder)
        self.answer(run, key)
        screen, status = self.finish_run(run)
        return screen, status, self.device.heard(heard)

    def test_1_no_usb_device_filesystem(self):
        # The USB stack is not loaded: no /dev/bus/usb, as in many
        # containers; libusb cannot start there, and the vendor's FT_Open
        # would crash the program. Then an empty one.
        self.assertEqual(self.guest.run("ls /dev/bus/usb")[0], 1)
        for state, setup in (("missing", ""), ("empty", "mkdir -p /dev/bus/usb")):
            with self.subTest(state):
                if setup:
                    self.guest_ok(setup)
                mode = self.guest_ok("ttymode ttyS1")
                screen, status = self.finish_run(self.start_run(1, "/home/pel/nousbfs"))
                self.assertEqual(screen, ERROR)
                self.assertEqual(status, 0)
                self.assertEqual(self.guest_ok("ttymode ttyS1"), mode)  # the terminal given back
        self.guest_ok("rm -r /dev/bus")

    def test_2_no_adapter(self):
        self.guest_ok("load_usb")
        self.assertEqual(self.guest.run("ls /dev/bus/usb")[0], 0)
        screen, status = self.finish_run(self.start_run(1, "/home/pel/none"))
        self.assertEqual(screen, ERROR)
        self.assertEqual(status, 0)

    def test_3_complete_update(self):
        self.plug()
        trace = self.vm.trace_mark()
        start = time.monotonic()
        screen, status, heard = self.run_update("/home/pel/complete", HEALTHY)
        print(f"complete update: {time.monotonic() - start:.1f} s", flush=True)
        self.assertEqual(screen, COMPLETE)
        self.assertEqual(status, 0)
        self.expect_flash()
        # The handshake at 1,500,000 baud, everything after at 115,200, 8N1
        # throughout: as the device heard it, and as the library set it.
        self.assertEqual(heard, HEARD_COMPLETE)
        _, formats, flows = self.vm.line_set(trace)
        self.assertEqual(formats, {"parity N, data bits 8, stop bits 1"})
        self.assertEqual(set(flows), {0})

    def test_4_rejected_block_and_garbled_echo(self):
        self.ensure_plugged()
        # Block 2 rejected once; the echo of block 3 garbled in transit, so
        # the program judges it 0xFF and the device refuses it once.
        screen, status, heard = self.run_update("/home/pel/faults",
                                                HEALTHY + "reject 1 1\necho_corrupt 2 100\n")
        self.assertEqual(screen, COMPLETE)
        self.assertEqual(status, 0)
        self.expect_flash()
        self.assertEqual(heard, [HEARD_COMPLETE[0], (115200, "8N1", 4 + 8 + 5 * 513)])

    def test_5_declined(self):
        self.ensure_plugged()
        screen, status, heard = self.run_update("/home/pel/declined", HEALTHY, key="N")
        self.assertEqual(screen, VERSIONS + "N \nExit.")
        self.assertEqual(status, 0)
        # The version query and nothing more: no erase code.
        self.assertEqual(heard, [HEARD_COMPLETE[0], (115200, "8N1", 4)])
        self.expect_erased()

    def test_6_simulated_library_agrees(self):
        """The same call sequences on the vendor's library in the machine
        and on the simulated one on this host, with the same device."""
        self.ensure_plugged()
        args = MachineTest.ARGS
        # The simulated side runs beside the machine: its processes mostly wait.
        sim_runs, paths = [], []
        scratch = tempfile.mkdtemp(prefix="pel-vendor-sim-", dir=self.folder)
        for k, (_, scenario, steps) in enumerate(SEQUENCES):
            path = os.path.join(scratch, f"sequence{k}.txt")
            paths.append(path)
            with open(path, "w") as f:
                f.write(scenario)
            sim_runs.append(subprocess.Popen(
                [args.probe, args.sim_library] + steps.split(), stdout=subprocess.PIPE, text=True,
                env=dict(os.environ, PELSIM_SCENARIO=path)))
        try:
            vendor_runs = self.vendor_sequences()
            sim_outputs = [sim.communicate(timeout=60)[0] for sim in sim_runs]
        finally:
            for sim in sim_runs:
                if sim.poll() is None:
                    sim.kill()
                    sim.communicate()
        failures = []
        for k, ((name, _, steps), vendor, out) in enumerate(zip(SEQUENCES, vendor_runs, sim_outputs)):
            simulated = results(out)
            if os.environ.get("PEL_VENDOR_TABLE"):
                print(f"\n{name}\n  vendor:    {vendor}\n  simulated: {simulated}", flush=True)
            printing = [s for s in steps.split() if not s.startswith(("sleep", "unplug"))]
            requested = {i: int(s.split(":")[1]) for i, s in enumerate(printing) if s.startswith("read:")}
            self.assertEqual(len(vendor), len(printing), f"{name}: {vendor}")
            found = differences(vendor, simulated, requested)
            if found and all(d.endswith("(timing)") for d in found):
                again = subprocess.run([args.probe, args.sim_library] + steps.split(), text=True,
                                       capture_output=True, timeout=60,
                                       env=dict(os.environ, PELSIM_SCENARIO=paths[k]))
                found = differences(vendor, results(again.stdout), requested)
            failures += [f"{name}: {d}" for d in found]
        self.assertEqual(failures, [], "\n".join(failures))
        self.plug()

    def vendor_sequences(self):
        """The result lines of each sequence, run in the machine."""
        vendor_runs = []
        for name, scenario, steps in SEQUENCES:
            if scenario.startswith("no_device"):
                self.assertFalse(self.plugged)
            else:
                self.device.power_on(scenario)
            since = self.guest.start(f"d2xx_probe {LIBRARY} {steps}")
            if "unplug" in steps.split():
                self.assertIsNotNone(self.guest.term.stream.wait_for(r"probe unplug", since, 30),
                                     self.guest.term.screen(since))
                self.unplug()
                self.guest.term.type("\n")
            status, out = self.guest.finish(since, 60)
            self.assertEqual(status, 0, out)
            vendor_runs.append(results(out))
        return vendor_runs

    def test_7_cable_pulled_during_block_2_then_plugged_back(self):
        self.ensure_plugged()
        self.cable_pulled_during_block_2("/home/pel/unplug")
        self.guest_ok("usbgone")
        self.plug()
        self.replugged_run_completes("/home/pel/replugged")

    def test_8_two_instances_at_once(self):
        self.ensure_plugged()
        heard = self.device.power_on(HEALTHY)
        asked, other, statuses = self.two_at_once()
        self.assertEqual(statuses, {"1": "0", "2": "0"})
        self.assertEqual(asked, COMPLETE)
        self.assertEqual(other, ERROR)
        self.expect_flash()
        # The device heard one run only: the instance that ended never
        # reached it, not even with a handshake request.
        self.assertEqual(self.device.heard(heard), HEARD_COMPLETE)

    def test_9_ftdi_sio_bound(self):
        self.ensure_plugged()
        self.guest_ok("load_driver")
        out = self.guest_ok("adapter")
        self.assertRegex(out, r"^adapter ttyUSB\d+ root:dialout 660\n$")
        # The vendor's library cannot open an adapter the driver holds ...
        self.assertEqual(self.guest_ok(f"su -s /bin/sh pel -c 'd2xx_probe {LIBRARY} open'"),
                         "probe open 3\n")
        # ... so pelupdate takes the driver's tty, and completes.
        screen, status, heard = self.run_update("/home/pel/ftdi_sio", HEALTHY)
        self.assertEqual(screen, COMPLETE)
        self.assertEqual(status, 0)
        self.expect_flash()
        self.assertEqual(heard, HEARD_COMPLETE)


def arguments(parser):
    parser.add_argument("--probe", required=True)
    parser.add_argument("--sim-library", required=True)
    parser.add_argument("--vendor-cache", default=default_cache())

