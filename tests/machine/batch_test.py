#!/usr/bin/env python3
"""pelstation on the real path, in the shared QEMU machine (tests/machine/): three of
QEMU's emulated FTDI adapters, each with a serial number of its own and its
own device model at the far end of its cable. The three devices are updated
side by side through FTDI's own libftd2xx.so (the USB stack without ftdi_sio,
the adapters' nodes in the USB device filesystem root:dialout 0660), then
through Linux's ftdi_sio driver (each adapter found by its USB device's
serial number); then one cable is pulled during block 2: that device fails,
the other two complete, and a second run completes it. Two adapters given
one serial number are refused, both named, through each way. pelstation
runs as a user in dialout, with --yes and no terminal.

Booted by tests/machine/machines.py ("batch-vm" in packaging/targets.txt),
which takes its arguments: pelstation from the target's archive, [--vendor-cache DIR].
"""
import json
import os
import re
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
sys.path.insert(0, os.path.join(HERE, "..", "vendor"))
from machine_test import MachineTest  # noqa: E402
from machine_test import HEALTHY, PAYLOAD, update_file  # noqa: E402
from vendor_library import default_cache, vendor_library  # noqa: E402

SERIALS = ("PELQ001", "PELQ002", "PELQ003")
TWIN = "PELQTWIN"  # one serial number on two adapters (test_1c, test_2b)
# Waits until the machine has let go of all FTDI adapters but one.
ONE_LEFT = ("i=0; while [ $(grep -lx 0403 /sys/bus/usb/devices/*/idVendor 2>/dev/null | wc -l) -gt 1 ]"
            " && [ $i -lt 200 ]; do sleep 0.05; i=$((i + 1)); done; [ $i -lt 200 ]")
LIBRARY_DIR = "/opt/ftdi"  # only where LD_LIBRARY_PATH names it
UNPLUG_IN_BLOCK_2 = HEALTHY + "echo_delay_ms 1 900\n"  # time to pull the cable during block 2
BLOCK_2_HEARD = 4 + 8 + 513 + 512  # at the bootloader's rate: query, erase, block 1, block 2

# The guest's helpers for several adapters, one line each (its shell evals
# what it is sent line by line).
HELPERS = [
    # Waits for n FTDI adapters on the USB bus and gives their nodes in the
    # USB device filesystem to dialout, as a udev rule would.
    "usbnodes() { i=0; while [ $(grep -lx 0403 /sys/bus/usb/devices/*/idVendor 2>/dev/null | wc -l)"
    " -lt $1 ] && [ $i -lt 200 ]; do sleep 0.05; i=$((i + 1)); done;"
    " for d in /sys/bus/usb/devices/*; do [ \"$(cat $d/idVendor 2>/dev/null)\" = 0403 ] || continue;"
    " node=$(printf '/dev/bus/usb/%03d/%03d' $(cat $d/busnum) $(cat $d/devnum));"
    " chown root:dialout $node && chmod 0660 $node; done; }",
    # Waits for n of the driver's ttys and gives them to dialout.
    "ttys() { i=0; while [ $(ls /dev/ttyUSB* 2>/dev/null | wc -l) -lt $1 ] && [ $i -lt 200 ];"
    " do sleep 0.05; i=$((i + 1)); done; for n in /dev/ttyUSB*; do chown root:dialout $n &&"
    " chmod 0660 $n; done; }",
    # pelstation as the user in /home/pel/$1, with the environment $2 and
    # the rest as its arguments; its error stream kept in station.err.
    "station() { d=/home/pel/$1; e=$2; shift 2; rm -rf $d && mkdir -p $d && cp /fw/PelBoot_VQ.fwu $d/"
    " && chown -R pel:pel $d && su -s /bin/sh pel -c \"cd $d && $e pelstation $*"
    " 2>station.err\" </dev/null; echo \"station $?\"; }",
]


class Batch(MachineTest):
    PREFIX = "pel-batch-"
    KEEP_VARIABLE = "PEL_BATCH_KEEP"
    CABLES = 3
    plugged_adapters = set()

    @classmethod
    def machine_files(cls):
        args = MachineTest.ARGS
        return ([(args.pelstation, "/usr/bin/pelstation")],
                [(vendor_library(args.vendor_cache), LIBRARY_DIR + "/libftd2xx.so")])

    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        for line in HELPERS:
            status, out = cls.guest.run(line)
            assert status == 0, out

    @classmethod
    def tearDownClass(cls):
        # Every cable pulled again, for a test that shares the boot.
        for k in sorted(cls.plugged_adapters):
            cls.vm.qmp.execute("device_del", id=f"adapter{k}")
            cls.devices[k].command("unplug")
            cls.vm.qmp.wait_event("DEVICE_DELETED")
        cls.plugged_adapters.clear()
        super().tearDownClass()

    def plug(self, k, serial=None):
        self.devices[k].command("plug")
        self.vm.qmp.execute("device_add", driver="usb-serial", id=f"adapter{k}",
                            serial=serial or SERIALS[k], chardev="cable" if k == 0 else f"cable{k}")
        self.plugged_adapters.add(k)

    def unplug(self, k):
        self.vm.qmp.execute("device_del", id=f"adapter{k}")
        self.devices[k].command("unplug")
        self.plugged_adapters.discard(k)
        self.vm.qmp.wait_event("DEVICE_DELETED")

    def station(self, folder, arguments, env=""):
        """Runs pelstation to its end: (exit status, records by serial, error stream)."""
        return self.station_end(self.guest.start(f"station {folder} '{env}' {arguments}"), folder)

    def station_end(self, since, folder, timeout=120):
        status, out = self.guest.finish(since, timeout)
        self.assertEqual(status, 0, out)
        m = re.search(r"station (\d+)", out)
        self.assertIsNotNone(m, out)
        err = self.guest_ok(f"cat /home/pel/{folder}/station.err")
        report = self.guest_ok(f"cat /home/pel/{folder}/report.jsonl 2>/dev/null; true")
        self.assertTrue(report == "" or report.endswith("\n"), report)
        records = {}
        for line in report.splitlines():
            r = json.loads(line)
            records[r["serial"]] = r
        return int(m.group(1)), records, err

    def expect_programmed(self, k):
        flash = self.devices[k].flash(4 * 512)
        file = update_file(PAYLOAD, 2, 0)
        self.assertEqual(flash[:3 * 512], file + bytes(3 * 512 - len(file)), SERIALS[k])

    def test_1_three_side_by_side_through_the_vendor_library(self):
        self.guest_ok("load_usb")
        for k in range(3):
            self.devices[k].power_on(HEALTHY)
            self.plug(k)
        self.guest_ok("usbnodes 3")
        env = f"LD_LIBRARY_PATH={LIBRARY_DIR}"
        status, out = self.guest.run(f"su -s /bin/sh pel -c '{env} pelstation list --json'")
        self.assertEqual(status, 0, out)
        listed = [json.loads(line) for line in out.splitlines()]
        self.assertEqual(sorted((a["serial"], a["path"], a["held"]) for a in listed),
                         [(s, "D2XX", False) for s in SERIALS])
        status, records, err = self.station(
            "vendor", "update PelBoot_VQ.fwu --all --yes --report report.jsonl", env)
        self.assertEqual(status, 0, err)
        self.assertEqual(sorted(records), list(SERIALS))
        for k, serial in enumerate(SERIALS):
            r = records[serial]
            self.assertEqual((r["outcome"], r["adapter_path"], r["blocks_sent"]), ("Completed", "D2XX", 3),
                             err)
            self.expect_programmed(k)

    def test_1b_runs_of_their_own_share_the_machine_but_not_an_adapter(self):
        # A run of its own on the first adapter, slow (about 1.5 s a block),
        # while two others start: one on the same adapter, which must keep
        # off it, and one on another adapter, which must not wait.
        env = f"LD_LIBRARY_PATH={LIBRARY_DIR}"
        self.devices[0].power_on(HEALTHY + "program_ms 800\necho_delay_ms 1 600\necho_delay_ms 2 600\n")
        for k in (1, 2):
            self.devices[k].power_on(HEALTHY)
        heard = self.devices[0].stream.mark()
        self.guest_ok(f"station first '{env}' update PelBoot_VQ.fwu --adapter PELQ001 --yes "
                      "--report report.jsonl >/tmp/first.out 2>&1 &")
        deadline = time.monotonic() + 30
        while time.monotonic() < deadline:
            if sum(n for rate, _, n in self.devices[0].heard(heard) if rate == 115200) >= 4 + 8 + 513:
                break
            time.sleep(0.02)
        status, records, err = self.station(
            "same", "update PelBoot_VQ.fwu --adapter PELQ001 --yes --report report.jsonl", env)
        self.assertEqual(status, 1, err)
        self.assertEqual((records["PELQ001"]["outcome"], records["PELQ001"]["bootloader"]),
                         ("LinkError", None), err)
        self.assertIn("cannot be listed now", err)
        # --all cannot see the vendor's adapters now: it refuses, rather than
        # update the others and say it did every one.
        status, records, err = self.station(
            "every", "update PelBoot_VQ.fwu --all --yes --report report.jsonl", env)
        self.assertEqual((status, records), (3, {}), err)
        self.assertIn("--all cannot see every adapter", err)
        status, records, err = self.station(
            "other", "update PelBoot_VQ.fwu --adapter PELQ002 --yes --report report.jsonl", env)
        self.assertEqual((status, records["PELQ002"]["outcome"]), (0, "Completed"), err)
        self.expect_programmed(1)
        # The other one ran while the first still held its adapter (claims
        # are never waited for: one that kept it off would have failed it).
        self.assertEqual(self.guest_ok("cat /tmp/first.out"), "")
        self.assertIn("station 0", self.guest_ok("wait; cat /tmp/first.out"))
        self.assertEqual(json.loads(self.guest_ok("cat /home/pel/first/report.jsonl"))["outcome"],
                         "Completed")
        self.expect_programmed(0)

    def two_adapters_one_serial(self, env, wait, path):
        """Adapters 0 and 1 plugged again with one serial number between them
        (PELQ003 keeps its own), `wait` run until the machine has them. Two
        adapters are not the two ports of one adapter (QEMU has no FT2232):
        the library lists both by the one number and ftdi_sio gives each a tty
        of its own, and which of the two a choice of that number means cannot
        be told. pelstation refuses, naming both, before any device is
        touched: with --adapter, and with --all too, whose run would start a
        child by that number for each of the two and whose records could not
        tell them apart; PELQ003 waits for a batch that can name its devices.
        Then each adapter gets its own number back."""
        for k in (0, 1):
            self.unplug(k)
        self.guest_ok(ONE_LEFT)
        for k in range(3):
            self.devices[k].power_on(HEALTHY)
        for k in (0, 1):
            self.plug(k, TWIN)
        try:
            self.guest_ok(wait)
            self.refused_by_name(env, path)
        finally:
            for k in (0, 1):
                self.unplug(k)
            self.guest_ok(ONE_LEFT)
            for k in (0, 1):
                self.plug(k)
            self.guest_ok(wait)

    def refused_by_name(self, env, path):
        """The twins listed, and a batch of them refused by name (`path`: the
        way's, as the list and the refusal show it)."""
        heard = [d.stream.mark() for d in self.devices]
        status, out = self.guest.run(f"su -s /bin/sh pel -c '{env} pelstation list --json'")
        self.assertEqual(status, 0, out)
        listed = sorted((a["serial"], a["path"]) for a in map(json.loads, out.splitlines()))
        self.assertEqual([s for s, _ in listed], ["PELQ003", TWIN, TWIN], out)
        places = [f"{a['path']} at {a['location']}"
                  for a in map(json.loads, out.splitlines()) if a["serial"] == TWIN]
        self.assertRegex(" and ".join(places), f"^{path} at \\S+ and {path} at \\S+$")
        places = [re.escape(p) for p in places]
        for name, choice, end in (("one", f"--adapter {TWIN}", "neither is updated"),
                                  ("every", "--all", "no device is updated")):
            status, records, err = self.station(
                name, f"update PelBoot_VQ.fwu {choice} --yes --report report.jsonl", env)
            self.assertEqual((status, records), (3, {}), err)
            self.assertRegex(err, f"^pelstation: serial number {TWIN} is shared by two adapters, "
                                  f"({places[0]} and {places[1]}|{places[1]} and {places[0]}); "
                                  f"{end}\n$")
        for k in range(3):
            self.assertEqual(self.devices[k].heard(heard[k]), [], SERIALS[k])
            self.assertEqual(self.devices[k].flash(512), b"\xff" * 512, SERIALS[k])

    def test_1c_two_adapters_with_one_serial_number_through_the_vendor_library(self):
        self.two_adapters_one_serial(f"LD_LIBRARY_PATH={LIBRARY_DIR}", "usbnodes 3", "D2XX")

    def test_2_three_side_by_side_through_ftdi_sio(self):
        # ftdi_sio takes the three adapters over; the vendor's library is
        # left out of the way (not on the loader's path).
        self.guest_ok("load_driver")
        self.guest_ok("ttys 3")
        for k in range(3):
            self.devices[k].power_on(HEALTHY)
        status, out = self.guest.run("su -s /bin/sh pel -c 'pelstation list'")
        self.assertEqual(status, 0, out)
        for serial in SERIALS:
            self.assertRegex(out, serial + r" .* /dev/ttyUSB\d +\S+ +free")
        # A program of the user's that has a tty open (a terminal program):
        # that adapter is listed as held, seen without opening the tty.
        self.guest_ok("su -s /bin/sh pel -c 'sleep 60 </dev/ttyUSB1' & echo $! >/tmp/holder")
        try:
            for _ in range(50):
                status, out = self.guest.run("su -s /bin/sh pel -c 'pelstation list'")
                if "held" in out:
                    break
            self.assertRegex(out, r" /dev/ttyUSB1 +\S+ +held by another program\n")
            self.assertEqual(len(re.findall(r" free\n", out)), 2, out)
        finally:
            self.guest_ok("pkill -P $(cat /tmp/holder); kill $(cat /tmp/holder); wait; true")
        status, records, err = self.station(
            "driver", "update PelBoot_VQ.fwu --all --yes --report report.jsonl")
        self.assertEqual(status, 0, err)
        paths = set()
        for k, serial in enumerate(SERIALS):
            r = records[serial]
            self.assertEqual((r["outcome"], r["blocks_sent"]), ("Completed", 3), err)
            self.assertRegex(r["adapter_path"], r"^/dev/ttyUSB\d$")
            paths.add(r["adapter_path"])
            self.expect_programmed(k)
        self.assertEqual(len(paths), 3)

    def test_2b_two_adapters_with_one_serial_number_through_ftdi_sio(self):
        self.two_adapters_one_serial("", "ttys 3", "/dev/ttyUSB\\d")

    def test_3_cable_pulled_during_block_2_then_run_again(self):
        for k in range(3):
            self.devices[k].power_on(UNPLUG_IN_BLOCK_2 if k == 1 else HEALTHY)
        heard = self.devices[1].stream.mark()
        since = self.guest.start("station pulled '' update PelBoot_VQ.fwu --all --yes "
                                 "--report report.jsonl")
        # Block 2 is on the device, whose echo is held back: the cable goes.
        deadline = time.monotonic() + 60
        while time.monotonic() < deadline:
            if sum(n for rate, _, n in self.devices[1].heard(heard) if rate == 115200) >= BLOCK_2_HEARD:
                break
            time.sleep(0.02)
        self.unplug(1)
        status, records, err = self.station_end(since, "pulled")
        self.assertEqual(status, 1, err)
        self.assertEqual(sorted(records), list(SERIALS))
        self.assertEqual({s: r["outcome"] for s, r in records.items()},
                         {"PELQ001": "Completed", "PELQ002": "LinkError", "PELQ003": "Completed"}, err)
        self.assertEqual(records["PELQ002"]["blocks_sent"], 2)
        for k in (0, 2):
            self.expect_programmed(k)
        # Plugged back in (the device kept its state: erased, in its
        # bootloader), the second run completes it, found by serial number
        # whatever node it has now.
        self.plug(1)
        self.guest_ok("ttys 3")
        status, records, err = self.station(
            "again", "update PelBoot_VQ.fwu --adapter PELQ002 --yes --report report.jsonl")
        self.assertEqual(status, 0, err)
        self.assertEqual(list(records), ["PELQ002"])
        self.assertEqual((records["PELQ002"]["outcome"], records["PELQ002"]["installed_before"]),
                         ("Completed", "none"))
        self.expect_programmed(1)


def arguments(parser):
    parser.add_argument("--vendor-cache", default=default_cache())

