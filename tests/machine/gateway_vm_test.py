#!/usr/bin/env python3
"""The gateway on the real path, in the shared QEMU machine (tests/machine/): Debian's
mender and swupdate, with their libraries, in the machine's initramfs as on a
gateway, the module and gateway.conf where README's gateway section puts
them, and pelstation reaching the device through Linux's ftdi_sio and QEMU's
emulated FTDI adapter (found by its serial number), the device model at the
far end of the cable keeping its state from run to run. As root in the
machine, nothing of this machine's own is touched.

Cases, in order: Mender installs the update (the device programmed, its
record); Mender installs it on a device that holds its version (skipped, not
erased); SWUpdate's run with
the cable pulled during block 2 fails, and with the cable back its rerun
completes the device the cut left erased.

Booted by tests/machine/machines.py ("gateway-vm" in packaging/targets.txt),
which takes its arguments: pelstation and gateway/ from the target's archive.
"""
import json
import os
import shutil
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
from machine_test import MachineTest  # noqa: E402
from machine_test import HEALTHY, PAYLOAD, update_file  # noqa: E402

SERIAL = "PELGWQ01"
DEVICE_TYPE = "pelgw"
HARDWARE = "pelgw:1.0"
UNPLUG_IN_BLOCK_2 = HEALTHY + "echo_delay_ms 1 900\n"  # time to pull the cable during block 2
BLOCK_2_HEARD = 4 + 8 + 513 + 512  # at the bootloader's rate: query, erase, block 1, block 2
REPORT = "/var/lib/pelboot/report.jsonl"
MENDER = "mender --no-syslog -d /var/lib/mender install /fw/update.mender"
SWUPDATE = f"swupdate -i /fw/update.swu -k /fw/swu-cert.pem -H {HARDWARE}"


def run_tool(*cmd):
    result = subprocess.run(cmd, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
    if result.returncode != 0:
        raise AssertionError(f"{' '.join(cmd)} failed ({result.returncode}):\n{result.stdout}")


class GatewayMachine(MachineTest):
    PREFIX = "pel-gateway-"
    KEEP_VARIABLE = "PEL_GATEWAY_KEEP"
    MEMORY = 640  # the engines and their libraries make an initramfs of about 85 MB

    @classmethod
    def machine_files(cls):
        args = MachineTest.ARGS
        # Made before the machine (whose folder is not known yet when the
        # boot is shared), gone with the test.
        work = cls.work = tempfile.mkdtemp(prefix=cls.PREFIX + "host-")
        fwu = os.path.join(work, "PelBoot_VQ.fwu")
        with open(fwu, "wb") as f:
            f.write(update_file(PAYLOAD, 2, 0))
        artifact = os.path.join(work, "update.mender")
        run_tool(os.path.join(args.gateway, "make-mender-artifact"), fwu, "-t", DEVICE_TYPE, "-o", artifact)
        key, cert = os.path.join(work, "key.pem"), os.path.join(work, "cert.pem")
        run_tool("openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", key, "-out", cert,
                 "-days", "2", "-subj", "/CN=pelboot gateway test", "-addext", "keyUsage=digitalSignature",
                 "-addext", "extendedKeyUsage=emailProtection")
        swu = os.path.join(work, "update.swu")
        run_tool(os.path.join(args.gateway, "make-swu"), fwu, "--key", key, "--cert", cert,
                 "--hardware", HARDWARE.split(":")[1], "-o", swu)
        conf = os.path.join(work, "gateway.conf")
        with open(conf, "w") as f:
            f.write(f"adapter {SERIAL}\n")
        texts = {"mender.conf": "{}\n", "artifact_info": "artifact_name=factory\n",
                 "device_type": f"device_type={DEVICE_TYPE}\n"}
        for name, text in texts.items():
            with open(os.path.join(work, name), "w") as f:
                f.write(text)
        programs = [(args.pelstation, "/usr/bin/pelstation"),
                    (subprocess.check_output(["which", "mender"], text=True).strip(), "/usr/bin/mender"),
                    (subprocess.check_output(["which", "swupdate"], text=True).strip(), "/usr/bin/swupdate")]
        files = [(os.path.join(args.gateway, "pelboot-fwu"), "/usr/share/mender/modules/v3/pelboot-fwu"),
                 (conf, "/etc/pelboot/gateway.conf"),
                 (os.path.join(work, "mender.conf"), "/etc/mender/mender.conf"),
                 (os.path.join(work, "artifact_info"), "/etc/mender/artifact_info"),
                 (os.path.join(work, "device_type"), "/var/lib/mender/device_type"),
                 (artifact, "/fw/update.mender"), (swu, "/fw/update.swu"), (cert, "/fw/swu-cert.pem")]
        return programs, files

    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        status, out = cls.guest.run("load_driver")
        assert status == 0, out

    @classmethod
    def tearDownClass(cls):
        super().tearDownClass()
        shutil.rmtree(cls.work, ignore_errors=True)

    def plug(self):
        self.device.command("plug")
        self.vm.qmp.execute("device_add", driver="usb-serial", id="adapter", serial=SERIAL, chardev="cable")
        type(self).plugged = True
        self.guest_ok("i=0; while ! ls /dev/ttyUSB* >/dev/null 2>&1 && [ $i -lt 200 ]; do sleep 0.05;"
                      " i=$((i + 1)); done; ls /dev/ttyUSB*")

    def records(self):
        text = self.guest_ok(f"cat {REPORT} 2>/dev/null; true")
        self.assertTrue(text == "" or text.endswith("\n"), text)
        return [json.loads(line) for line in text.splitlines()]

    def engine(self, command, timeout=120):
        """Runs an engine in the machine: (exit status, its output)."""
        return self.guest.run(command, timeout)

    def test_1_mender_installs_the_update(self):
        self.device.power_on(HEALTHY)
        self.plug()
        status, out = self.engine(MENDER)
        self.assertEqual(status, 0, out)
        self.assertNotIn("Output (stdout)", out)
        records = self.records()
        self.assertEqual([(r["serial"], r["outcome"], r["installed_before"], r["installed_after"])
                          for r in records], [(SERIAL, "Completed", "1.9", "2.0")], out)
        self.assertRegex(records[0]["adapter_path"], r"^/dev/ttyUSB\d$")
        self.expect_flash()

    def test_2_mender_leaves_a_device_holding_the_version_alone(self):
        # The device model reports no main firmware after programming; a
        # device that holds the file's version is powered on instead.
        heard = self.device.power_on("installed 2.0\n" + HEALTHY)
        status, out = self.engine(MENDER)
        self.assertEqual(status, 0, out)
        records = self.records()
        self.assertEqual([(r["outcome"], r["installed_before"], r["blocks_sent"]) for r in records[1:]],
                         [("Skipped", "2.0", 0)], out)
        # Asked its versions, never sent the erase code or a block.
        self.assertLess(sum(n for rate, _, n in self.device.heard(heard) if rate == 115200), 8, out)

    def test_3_swupdate_cable_pulled_then_run_again(self):
        self.device.power_on(UNPLUG_IN_BLOCK_2)
        heard = self.device.stream.mark()
        since = self.guest.start(SWUPDATE)
        deadline = time.monotonic() + 60
        while time.monotonic() < deadline:
            if sum(n for rate, _, n in self.device.heard(heard) if rate == 115200) >= BLOCK_2_HEARD:
                break
            time.sleep(0.02)
        self.unplug()
        status, out = self.guest.finish(since, 120)
        self.assertNotEqual(status, 0, out)
        records = self.records()
        self.assertEqual([(r["outcome"], r["blocks_sent"]) for r in records[2:]], [("LinkError", 2)], out)
        # The cable back; the device kept its state: erased, in its bootloader.
        self.plug()
        status, out = self.engine(SWUPDATE)
        self.assertEqual(status, 0, out)
        records = self.records()
        self.assertEqual([(r["outcome"], r["installed_before"]) for r in records[3:]],
                         [("Completed", "none")], out)
        self.expect_flash()
