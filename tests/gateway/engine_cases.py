"""The gateway's cases that Mender and SWUpdate must both pass, mixed into
each engine's TestCase (mender_cases.py, swupdate_cases.py): a complete
update, a device that stops answering, the same update twice, the power cut
during programming, gateway.conf missing or wrong, and the maker's signature
of the update file."""
import os
import re

from gateway_harness import (FILE_VERSION, FIRST_ADAPTER, OLD_VERSION, SERIALS, SLOW_BLOCK_MS,
                             STOP_BLOCK, holds, lines_for)
import gateway_harness as harness

# gateway.conf as a maker may get it wrong (None: missing), and what the
# engine's log must say.
BAD_CONFIGS = [
    (None, "/etc/pelboot/gateway.conf cannot be read"),
    ("# nobody chosen\n", "no adapter chosen"),
    (f"adapter {SERIALS[0]}\nall-adapters\n", "both all-adapters and adapter lines"),
    (f"adapters {SERIALS[0]}\n", "unknown setting"),
    (f"adapter {SERIALS[0]} {SERIALS[1]}\n", "NAME VALUE"),
    # attached to no adapter: pelstation's own message
    ("adapter PELGW0ZZ\n", "pelstation: no adapter with serial number PELGW0ZZ"),
    (f"adapter {SERIALS[0]}\npelstation /nonexistent/pelstation\n", "/nonexistent/pelstation"),
]


class EngineCases:
    """The cases of GatewayCase's engine that do not depend on which it is."""

    def test_complete(self):
        """A complete update of the configured adapter's device; the other
        adapter's device is not this gateway's to update and is left alone.
        gateway.conf as a Windows editor leaves it: CR LF line ends, blanks
        after the words."""
        gw = self.gateway(f"# the device at the door\r\nadapter {SERIALS[0]} \t\r\n")
        gw.device(SERIALS[0], *holds(OLD_VERSION))
        gw.device(SERIALS[1], *holds(OLD_VERSION))
        status, output = gw.run(self.engine)
        self.expect_engine(status, output, success=True)
        self.expect_programmed(gw, SERIALS[0])
        self.expect_outcomes(gw, SERIALS[0], ["Completed"])
        self.assertTrue(gw.flash(SERIALS[1]) is None, f"{SERIALS[1]}, not in gateway.conf, was opened")
        self.assertTrue(lines_for(gw.report(), SERIALS[1]) == [],
                        f"{SERIALS[1]}, not in gateway.conf, is in the report")
        inventory = gw.inventory()
        self.assertTrue(inventory == [f"pelboot_firmware={SERIALS[0]}:{FILE_VERSION}"],
                        f"the inventory says {inventory}")
        # And what the gateway's pelstation checks: built without keys, it
        # takes unsigned files.
        keys = gw.inventory("pelboot_maker_keys")
        self.assertTrue(keys == ["pelboot_maker_keys=none (unsigned update files accepted)"],
                        f"the inventory says {keys}")
        station = gw.inventory("pelboot_pelstation")
        self.assertTrue(len(station) == 1 and re.fullmatch(r"pelboot_pelstation=\d+\.\d+\.\d+", station[0]),
                        f"the inventory says {station}")
        if self.engine == "swupdate":
            with open(os.path.join(gw.root, "var/lib/pelboot/PelBoot_VQ.fwu"), "rb") as f:
                self.assertTrue(f.read() == gw.fixture.fwu_bytes,
                                "the delivered update file differs from the .fwu")

    def test_stops_answering(self):
        """The device goes silent during a block: the engine reports a failure,
        the device is left erased for a rerun, and the rerun completes it."""
        gw = self.gateway(FIRST_ADAPTER)
        gw.device(SERIALS[0], *holds(OLD_VERSION), f"echo_pause {STOP_BLOCK} 100 60000")
        gw.device(SERIALS[1], *holds(OLD_VERSION))
        status, output = gw.run(self.engine)
        self.expect_engine(status, output, success=False)
        result = gw.flash(SERIALS[0])
        self.assertTrue(result is not None, f"{SERIALS[0]}: the device was never opened")
        _, state = result
        self.assertTrue(state["erased"] == 1 and state["blocks"] == STOP_BLOCK,
                        f"{SERIALS[0]}: {state['blocks']} blocks programmed before it stopped, "
                        f"expected {STOP_BLOCK}")
        self.expect_outcomes(gw, SERIALS[0], ["LinkError"])
        self.assertTrue(gw.inventory() == [f"pelboot_firmware={SERIALS[0]}:unknown"],
                        f"the inventory says {gw.inventory()} of a device the erase began on")
        self.expect_rerun_completes(gw, ["LinkError", "Completed"])

    def test_twice(self):
        """The same update twice with every adapter chosen: the first run updates
        both devices, the second finds the file's version on both, erases
        nothing and succeeds."""
        gw = self.gateway("# every adapter the gateway has\nall-adapters\n")
        for serial in SERIALS:
            gw.device(serial, *holds(OLD_VERSION))
        status, output = gw.run(self.engine)
        self.expect_engine(status, output, success=True)
        for serial in SERIALS:
            self.expect_programmed(gw, serial)
            gw.device(serial, *holds(FILE_VERSION))
        status, output = gw.run(self.engine)
        self.expect_engine(status, output, success=True)
        for serial in SERIALS:
            result = gw.flash(serial)
            self.assertTrue(result is not None, f"{serial}: the second run never asked the device's version")
            self.assertTrue(result[1]["erased"] == 0 and result[1]["blocks"] == 0,
                            f"{serial}: the second run erased or programmed the device: {result[1]}")
            self.expect_outcomes(gw, serial, ["Completed", "Skipped"])
        inventory = sorted(gw.inventory())
        self.assertTrue(inventory == [f"pelboot_firmware={serial}:{FILE_VERSION}" for serial in SERIALS],
                        f"the inventory says {inventory}")

    def test_power_cut(self):
        """The power fails during programming: every process of the gateway ends
        at once, no record is left half written, and the next boot's run of the
        same update completes the device the cut left erased."""
        gw = self.gateway(FIRST_ADAPTER)
        gw.device(SERIALS[0], *holds(OLD_VERSION), f"program_ms {SLOW_BLOCK_MS}")
        gw.device(SERIALS[1], *holds(OLD_VERSION))
        status, output = gw.run(self.engine, cut_when=lambda: gw.blocks_sent(SERIALS[0]) >= 3)
        self.assertTrue(status == "cut", f"the run ended ({status}) before the power was cut:\n{output}")
        self.assertTrue(lines_for(gw.report(), SERIALS[0]) == [],
                        f"{SERIALS[0]}: a record of a device cut off")
        self.expect_rerun_completes(gw, ["Completed"])

    def test_bad_config(self):
        """A wrong or missing configuration fails the installation with a message
        saying what is wrong, and no device is touched."""
        gw = self.gateway("")
        for serial in SERIALS:
            gw.device(serial, *holds(OLD_VERSION))
        for conf, message in BAD_CONFIGS:
            with self.subTest(gateway_conf=conf):
                path = os.path.join(gw.root, "etc/pelboot/gateway.conf")
                if conf is None:
                    os.remove(path)
                else:
                    gw.write("etc/pelboot/gateway.conf", f"pelstation {harness.ARGS.pelstation}\n" + conf)
                status, output = gw.run(self.engine)
                self.expect_engine(status, output, success=False)
                self.assertTrue(message in output, f"the engine's log does not say {message!r}:\n{output}")
                # pelstation's own messages are among SWUpdate's errors.
                if self.engine == "swupdate" and message.startswith("pelstation: "):
                    self.assertTrue(any("ERROR" in line and message in line for line in output.splitlines()),
                                    f"{message!r} is not among SWUpdate's errors:\n{output}")
                for serial in SERIALS:
                    self.assertTrue(gw.flash(serial) is None, f"{serial} was opened")
        self.assertTrue(gw.report() == [], "records were written")

    def test_maker_signature(self):
        """A pelstation built with the maker's keys on the gateway: the package
        without the maker's signature fails, the device untouched, and says why;
        the one carrying the file's .sig is installed."""
        if not harness.ARGS.maker_key:
            self.skipTest("no --maker-key and --keyed-pelstation given")
        gw = self.gateway(FIRST_ADAPTER)
        gw.write("etc/pelboot/gateway.conf",
                 f"adapter {SERIALS[0]}\npelstation {harness.ARGS.keyed_pelstation}\n")
        gw.device(SERIALS[0], *holds(OLD_VERSION))
        gw.device(SERIALS[1], *holds(OLD_VERSION))
        status, output = gw.run(self.engine)
        self.expect_engine(status, output, success=False)
        self.assertTrue("no signature beside it" in output, f"the engine's log does not say why:\n{output}")
        self.assertTrue(gw.flash(SERIALS[0]) is None,
                        f"{SERIALS[0]} was opened for a file the maker did not sign")
        status, output = gw.run(self.engine, package=gw.fixture.maker_signed[self.engine])
        self.expect_engine(status, output, success=True)
        self.expect_programmed(gw, SERIALS[0])
        self.expect_outcomes(gw, SERIALS[0], ["Completed"])
        # The inventory names the keys the gateway's pelstation checks files
        # against: the maker's among them, by its fingerprint.
        keys = gw.inventory("pelboot_maker_keys")
        self.assertTrue(f"pelboot_maker_keys={harness.fingerprint(harness.ARGS.maker_key)}" in keys
                        and not any("none" in line for line in keys), f"the inventory says {keys}")
