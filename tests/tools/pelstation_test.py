#!/usr/bin/env python3
"""pelstation, the batch front end, as built: the native program with the
simulated libftd2xx.so found through the loader's path, and pelstation.exe
under Wine with the simulated FTD2XX.DLL beside it. Several simulated
adapters (PELSIM_ADAPTERS), each with its own device, scenario, transcript
and flash, so that one device of a batch can fail while the others complete.

Usage: pelstation_test.py --pelfwu P --native EXE SIMDIR [--windows EXE DLL]
                          [--reworded EXE] [--pty-device EXE] [--keyed EXE] [CLASS...]

--keyed: pelstation built with the signature tests' two keys (KeyedStation).
"""
import argparse
import fcntl
import hashlib
import json
import os
import pty
import re
import resource
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import termios
import time
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "machine"))
from e2e_harness import WinePrefix  # noqa: E402
from qemu import PtyDevice  # noqa: E402
import parallel_cases  # noqa: E402

ARGS = None
PAYLOAD = bytes((i * 29 + i // 512) & 0xFF for i in range(24 * 512 - 40))  # 24 blocks
BLOCKS = 24
HEALTHY = "erase_ms 50\n"
SILENT_IN_BLOCK_2 = HEALTHY + "reply_missing 1\n"  # block 2 (0-based 1) never answered
SLOW = "erase_ms 50\nprogram_ms 60\n"  # about 0.15 s a block: time to stop mid-batch
# Block 5's write (the handshake, the version query and the erase come first)
# never returns: a library stuck in its driver.
STUCK_IN_BLOCK_5 = SLOW + "hang_call FT_Write 12\n"
RECORD_FIELDS = {"schema", "run", "host", "time", "serial", "adapter_path", "location", "bootloader", "installed_before",
                 "installed_after", "file", "file_version", "file_crc", "outcome", "phase",
                 "exit_status", "signal", "blocks_sent", "blocks_resent", "duration_s"}
SILENCE_LIMIT_S = 15  # three times the longest wait the procedure arms


def crc16(data, crc=0x56A8):
    """The update file's CRC-16 (polynomial 0x1021, seed 0x56A8)."""
    for b in data:
        crc ^= b << 8
        for _ in range(8):
            crc = ((crc << 1) ^ 0x1021) & 0xFFFF if crc & 0x8000 else (crc << 1) & 0xFFFF
    return crc


class Batch:
    def __init__(self, status, out, err, folder, seconds):
        self.status, self.out, self.err = status, out, err
        self.folder, self.seconds = folder, seconds

    def report(self, name="report.jsonl"):
        with open(os.path.join(self.folder, name), "rb") as f:
            data = f.read()
        return data

    def records(self, name="report.jsonl"):
        data = self.report(name).decode()
        assert data.endswith("\n"), data
        return {r["serial"]: r for r in map(json.loads, data.splitlines())}

    def transcript(self, scenario):
        path = os.path.join(self.folder, scenario + ".log")
        if not os.path.exists(path):
            return []
        with open(path) as f:
            return [line.split(" ")[2:] for line in f.read().splitlines()]

    def flash(self, scenario):
        with open(os.path.join(self.folder, scenario + ".flash"), "rb") as f:
            return f.read()


class Build:
    line_end = "\n"

    def command(self, folder):
        raise NotImplementedError

    def env(self, folder):
        return dict(os.environ, PELSIM_ADAPTERS=os.path.join(folder, "adapters.txt"))


class Native(Build):
    def command(self, folder):
        return [ARGS.native[0]]

    def env(self, folder):
        return dict(super().env(folder), LD_LIBRARY_PATH=ARGS.native[1])


class Windows(WinePrefix, Build):
    line_end = "\r\n"

    def command(self, folder):
        app = os.path.join(folder, "app")
        if not os.path.isdir(app):
            os.makedirs(app)
            shutil.copy(ARGS.windows[0], os.path.join(app, "pelstation.exe"))
            shutil.copy(ARGS.windows[1], os.path.join(app, "FTD2XX.DLL"))
        return ["wine", os.path.join(app, "pelstation.exe")]

    def env(self, folder):
        return dict(super().env(folder), WINEPREFIX=self.prefix, WINEDEBUG="-all")


def prepare(adapters, payload=PAYLOAD, version="2.0"):
    """A folder with the update file fw.fwu and the adapters: a list of
    (serial, scenario text[, description]), each scenario in a file of its
    own, adapterK.txt, K counting up from 0. A list of scenario texts is an
    adapter of that many ports, a device behind each."""
    folder = tempfile.mkdtemp(prefix="pel-station-")
    with open(os.path.join(folder, "payload.bin"), "wb") as f:
        f.write(payload)
    subprocess.run([ARGS.pelfwu, "pack", "payload.bin", version, "-o", "fw.fwu"], cwd=folder,
                   check=True, stdout=subprocess.DEVNULL)
    lines = []
    k = 0
    for serial, scenarios, *description in adapters:
        names = []
        for scenario in [scenarios] if isinstance(scenarios, str) else scenarios:
            names.append(f"adapter{k}.txt")
            k += 1
            with open(os.path.join(folder, names[-1]), "w") as f:
                f.write(scenario)
        lines.append(" ".join([serial, ",".join(names)] + description) + "\n")
    with open(os.path.join(folder, "adapters.txt"), "w") as f:
        f.writelines(lines)
    return folder


def start(build, folder, *args):
    return subprocess.Popen(build.command(folder) + list(args), cwd=folder, env=build.env(folder),
                            stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                            stderr=subprocess.PIPE, start_new_session=True)


def finish(proc, folder, began, timeout=120):
    try:
        out, err = proc.communicate(timeout=timeout)
    except subprocess.TimeoutExpired:
        # No batch is left behind, nor its children.
        os.killpg(proc.pid, signal.SIGKILL)
        proc.communicate()
        raise
    return Batch(proc.returncode, out.decode(), err.decode(), folder, time.monotonic() - began)


def run(build, folder, *args):
    began = time.monotonic()
    return finish(start(build, folder, *args), folder, began)


def block_writes(folder, k):
    """How many blocks adapter k's device has been sent so far."""
    return sum(1 for c in Batch(0, "", "", folder, 0).transcript(f"adapter{k}.txt")
               if c[:2] == ["FT_Write", "n=512"])


def wait_until(condition, seconds=60):
    deadline = time.monotonic() + seconds
    while not condition():
        if time.monotonic() > deadline:
            raise AssertionError("waited in vain")
        time.sleep(0.05)


def totals(err):
    """The totals line under the summary, after its heading."""
    found = [line for line in err.replace("\r\n", "\n").splitlines() if line.startswith("TOTAL ")]
    assert len(found) == 1, err
    return found[0][len("TOTAL"):].strip()


def summary_rows(err):
    """The summary under its heading: serial -> its columns."""
    lines = err.replace("\r\n", "\n").splitlines()
    at = max(i for i, line in enumerate(lines) if line.split()[:2] == ["ADAPTER", "PATH"])
    assert lines[at].split() == ["ADAPTER", "PATH", "BEFORE", "AFTER", "OUTCOME", "BLOCKS",
                                 "RESENT", "SECONDS"], lines[at]
    rows = {}
    for line in lines[at + 1:]:
        if not line.strip() or line.startswith("TOTAL "):
            break
        columns = line.split()
        rows[columns[0]] = columns[1:]
    return rows


class Cases:
    build = None

    def tearDown(self):
        for folder in getattr(self, "folders", []):
            shutil.rmtree(folder, ignore_errors=True)

    def folder(self, adapters, **kw):
        folder = prepare(adapters, **kw)
        self.folders = getattr(self, "folders", []) + [folder]
        return folder

    def expect_link_closed(self, b, scenario):
        calls = [c[0] for c in b.transcript(scenario)]
        self.assertIn("FT_Close", calls, scenario)
        self.assertEqual(calls[-1], "FT_Close", scenario)

    def test_batch_of_three_one_device_stops_answering(self):
        # 0.1 s a block: the devices' time, not the batch's own start (a few
        # seconds under Wine on a busy machine), decides whether they ran
        # side by side.
        steady = HEALTHY + "program_ms 100\n"
        folder = self.folder([("PEL001", steady), ("PEL002", steady + "reply_missing 1\n"),
                              ("PEL003", steady)])
        b = run(self.build, folder, "update", "fw.fwu", "--adapter", "PEL001", "--adapter",
                "PEL002", "--adapter", "PEL003", "--yes", "--report", "report.jsonl")
        self.assertEqual(b.status, 1, b.err)
        # Three whole lines, one per device, each a JSON object.
        self.assertEqual(b.report().count(b"\n"), 3)
        records = b.records()
        self.assertEqual(sorted(records), ["PEL001", "PEL002", "PEL003"])
        for serial in ("PEL001", "PEL003"):
            r = records[serial]
            self.assertEqual(r["outcome"], "Completed", b.err)
            self.assertEqual((r["bootloader"], r["installed_before"], r["installed_after"]),
                             ("1.5", "1.9", "2.0"))
            self.assertEqual((r["blocks_sent"], r["blocks_resent"]), (BLOCKS, 0))
            self.assertEqual((r["file"], r["file_version"], r["adapter_path"]),
                             ("fw.fwu", "2.0", "D2XX"))
        failed = records["PEL002"]
        self.assertEqual(failed["outcome"], "LinkError")
        self.assertEqual((failed["blocks_sent"], failed["installed_after"]), (2, None))
        self.assertEqual(len({r["file_crc"] for r in records.values()}), 1)
        # Each device got its own adapter: the programmed flash is the
        # payload on the two that completed, and every link was closed.
        for k in (0, 2):
            self.assertEqual(b.flash(f"adapter{k}.txt")[:len(PAYLOAD)], PAYLOAD)
        for k in range(3):
            self.expect_link_closed(b, f"adapter{k}.txt")
            self.assertEqual([c[0] for c in b.transcript(f"adapter{k}.txt")].count("FT_Close"), 2)
        # Side by side: the batch takes about its slowest device, not the sum.
        durations = [float(r["duration_s"]) for r in records.values()]
        self.assertLess(b.seconds, sum(durations))
        # Each device's lines carry its serial number; the summary names all.
        # Off a terminal, a line per tenth of the programming.
        for serial in ("PEL001", "PEL003"):
            shown = [int(p) for p in re.findall(serial + r" +programming (\d+) %", b.err)]
            # (The last figure is the last block's start, 96 %.)
            self.assertEqual([p // 10 for p in shown], list(range(10)), shown)
        self.assertRegex(b.err, r"PEL002 .*LinkError")
        self.assertEqual(b.out, "")

    def test_records_of_devices_that_fail_before_and_during_the_erase(self):
        folder = self.folder([("PEL001", HEALTHY + "version_missing\n"),
                              ("PEL002", HEALTHY + "erase_done 00\n"), ("PEL003", HEALTHY)])
        b = run(self.build, folder, "update", "fw.fwu", "--all", "--yes", "--report", "report.jsonl")
        self.assertEqual(b.status, 1, b.err)
        fields = ("outcome", "bootloader", "installed_before", "installed_after", "blocks_sent")
        self.assertEqual({s: tuple(r[f] for f in fields) for s, r in b.records().items()}, {
            "PEL001": ("LinkError", None, None, None, 0),   # no versions: never asked
            "PEL002": ("LinkError", "1.5", "1.9", None, 0),  # erased, or not: unknown
            "PEL003": ("Completed", "1.5", "1.9", "2.0", BLOCKS)})

    def test_every_field_of_a_record_and_of_the_summary(self):
        folder = self.folder([("PEL001", HEALTHY + "reject 3 1\n"),
                              ("PEL002", HEALTHY + "installed 2.0\nbootloader 1.7\n"),
                              ("PEL003", HEALTHY + "installed none\nbootloader 1.6\n"),
                              ("PEL004", HEALTHY + "installed 1.2\nerase_done 00\n")])
        with open(os.path.join(folder, "fw.fwu"), "rb") as f:
            crc = f.read()[-2:].hex().upper()
        first = time.strftime("%Y-%m-%dT%H:%M:%SZ", time.gmtime())
        began = time.monotonic()
        proc = start(self.build, folder, "update", "fw.fwu", "--all", "--yes", "--skip-same",
                     "--report", "report.jsonl")
        b = finish(proc, folder, began)
        last = time.strftime("%Y-%m-%dT%H:%M:%SZ", time.gmtime())
        self.assertEqual(b.status, 1, b.err)
        records = b.records()
        sent = {s: block_writes(folder, k) for k, s in enumerate(sorted(records))}
        self.assertEqual(sent["PEL001"], BLOCKS + 1)  # block 3 twice
        run_id = records["PEL001"]["run"]
        self.assertRegex(run_id, r"^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ-\d+$")
        self.assertTrue(first <= run_id[:20] <= last, run_id)
        if isinstance(self.build, Native):
            self.assertTrue(run_id.endswith(f"Z-{proc.pid}"), (run_id, proc.pid))
        common = {"schema": 1, "run": run_id, "host": socket.gethostname(), "adapter_path": "D2XX",
                  "file": "fw.fwu", "file_version": "2.0", "file_crc": crc, "signal": None}
        expected = {
            # serial: bootloader, before, after, outcome, phase, exit status, sent, resent
            "PEL001": ("1.5", "1.9", "2.0", "Completed", "programming", 0, BLOCKS + 1, 1),
            "PEL002": ("1.7", "2.0", "2.0", "Skipped", "waiting", 1, 0, 0),
            "PEL003": ("1.6", "none", "2.0", "Completed", "programming", 0, BLOCKS, 0),
            "PEL004": ("1.5", "1.2", None, "LinkError", "erasing", 1, 0, 0),
        }
        self.assertEqual(sorted(records), sorted(expected))
        for k, (serial, values) in enumerate(sorted(expected.items())):
            with self.subTest(serial):
                r = records[serial]
                self.assertEqual(set(r), RECORD_FIELDS)
                self.assertEqual({f: r[f] for f in common}, common)
                self.assertEqual((r["serial"], r["location"]), (serial, f"0x{0x11 + k:X}"))
                self.assertEqual((r["bootloader"], r["installed_before"], r["installed_after"],
                                  r["outcome"], r["phase"], r["exit_status"], r["blocks_sent"],
                                  r["blocks_resent"]), values, b.err[-2000:])
                self.assertEqual(r["blocks_sent"], sent[serial])
                self.assertRegex(r["time"], r"^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ$")
                self.assertTrue(first <= r["time"] <= last, (first, r["time"], last))
                self.assertIsInstance(r["duration_s"], float)
                self.assertTrue(0 < r["duration_s"] < b.seconds, r["duration_s"])
        # The summary says the same, column by column.
        rows = summary_rows(b.err)
        self.assertEqual(sorted(rows), sorted(expected))
        for serial, r in records.items():
            after = r["installed_after"] or "-"
            self.assertEqual(rows[serial], [
                r["adapter_path"], r["installed_before"], after, r["outcome"],
                str(r["blocks_sent"]), str(r["blocks_resent"]), f"{r['duration_s']:.3f}"], serial)
        self.assertRegex(totals(b.err), r"^4 devices: 2 completed, 1 skipped, 0 stopped, 1 failed "
                                        r"in \d+\.\d{3} s$")
        # Made for the user, as any file of theirs.
        umask = os.umask(0)
        os.umask(umask)
        self.assertEqual(os.stat(os.path.join(folder, "report.jsonl")).st_mode & 0o777,
                         0o644 & ~umask)

    def test_versions_record_and_summary_say_as_the_device_does(self):
        # A major or a minor of 255 alone is a version like any other; only
        # 255.255 says that no firmware is installed. Versions never read
        # are unknown everywhere.
        folder = self.folder([("PEL001", HEALTHY + "installed 255.7\nbootloader 255.3\n"),
                              ("PEL002", HEALTHY + "installed 7.255\nbootloader 3.255\n"),
                              ("PEL003", HEALTHY + "installed none\n"),
                              ("PEL004", HEALTHY + "version_missing\n")])
        b = run(self.build, folder, "update", "fw.fwu", "--all", "--yes", "--skip-same",
                "--report", "report.jsonl")
        self.assertEqual(b.status, 1, b.err)
        records, rows = b.records(), summary_rows(b.err)
        expected = {  # bootloader, before, after, outcome; summary: before, after
            "PEL001": ("255.3", "255.7", "2.0", "Completed", "255.7", "2.0"),
            "PEL002": ("3.255", "7.255", "2.0", "Completed", "7.255", "2.0"),
            "PEL003": ("1.5", "none", "2.0", "Completed", "none", "2.0"),
            "PEL004": (None, None, None, "LinkError", "-", "-"),
        }
        for serial, values in expected.items():
            r = records[serial]
            self.assertEqual((r["bootloader"], r["installed_before"], r["installed_after"],
                              r["outcome"], rows[serial][1], rows[serial][2]), values, serial)

    def test_skip_same_on_a_file_whose_version_reads_as_none(self):
        # A file of version 255.255 is never "the same" as a device with no
        # firmware at all; 255.255 is what such a device reports.
        folder = self.folder([("PEL001", HEALTHY + "installed none\n")], version="255.255")
        b = run(self.build, folder, "update", "fw.fwu", "--all", "--yes", "--skip-same", "--json")
        self.assertEqual(b.status, 0, b.err)
        r = json.loads(b.out)
        self.assertEqual((r["outcome"], r["installed_before"], r["blocks_sent"]),
                         ("Completed", "none", BLOCKS), b.err)

    def test_state_lines_of_each_device(self):
        # Every device's moments on the error stream, each on a line of its
        # own with its serial number: from its start to its outcome.
        folder = self.folder([("PEL001", HEALTHY), ("PEL002", HEALTHY + "version_missing\n")])
        b = run(self.build, folder, "update", "fw.fwu", "--all", "--yes")
        self.assertEqual(b.status, 1, b.err)
        order = ["connecting", "waiting for the answer", "erasing", "programming"]
        for serial, outcome in (("PEL001", "Completed"), ("PEL002", "LinkError")):
            states = []
            for line in b.err.replace("\r\n", "\n").splitlines():
                m = re.fullmatch(re.escape(serial) + r" +(connecting|waiting for the answer|erasing|"
                                 r"programming|Completed|LinkError)( \d+ %)?", line)
                if m:
                    states.append(m.group(1))
            self.assertEqual(states[0], "connecting", (serial, b.err))
            self.assertEqual(states[-1], outcome, (serial, b.err))
            self.assertEqual(states[:-1], sorted(states[:-1], key=order.index), (serial, b.err))
            if outcome == "Completed":
                self.assertIn("programming", states, b.err)

    def test_report_that_cannot_be_opened_refuses_the_run(self):
        folder = self.folder([("PEL001", HEALTHY)])
        os.mkdir(os.path.join(folder, "a folder"))
        for report in (os.path.join("no such folder", "r.jsonl"), "a folder"):
            with self.subTest(report):
                b = run(self.build, folder, "update", "fw.fwu", "--all", "--yes", "--report",
                        report)
                self.assertEqual(b.status, 2, b.err)
                self.assertIn(report, b.err)
                self.assertIn("no device was touched", b.err)
                self.assertEqual(b.transcript("adapter0.txt"), [])

    def test_all_kept_to_the_adapters_meant(self):
        # A GPS receiver on an FTDI chip is no device of ours.
        folder = self.folder([("PEL001", HEALTHY, "Bench cable 1"), ("GPS01", HEALTHY, "GPS receiver"),
                              ("PEL003", HEALTHY, "Bench cable 3")])
        b = run(self.build, folder, "update", "fw.fwu", "--all", "--match", "Bench cable", "--yes",
                "--report", "report.jsonl")
        self.assertEqual(b.status, 0, b.err)
        self.assertEqual(sorted(b.records()), ["PEL001", "PEL003"])
        self.assertEqual(b.transcript("adapter1.txt"), [])

    def test_transcripts_in_a_folder(self):
        folder = self.folder([("PEL001", HEALTHY), ("PEL002", HEALTHY + "erase_done 00\n")])
        os.mkdir(os.path.join(folder, "logs"))
        b = run(self.build, folder, "update", "fw.fwu", "--all", "--yes", "--log-dir", "logs")
        self.assertEqual(b.status, 1, b.err)
        names = sorted(os.listdir(os.path.join(folder, "logs")))
        self.assertEqual(len(names), 2, names)
        for name, serial, middle, end in zip(
                names, ("PEL001", "PEL002"), ("Erase OK.\n@erased\n@block 1 24\n0 %", "Y \n@erasing\n"),
                ("96 %\nFirmWare update OK.\n@end Completed ", "@erasing\nData exchange error.\n@end LinkError ")):
            self.assertRegex(name, "^" + serial + r"-\d{8}T\d{6}Z\.log$")
            with open(os.path.join(folder, "logs", name), "rb") as f:
                text = f.read().decode().replace("\r\n", "\n")
            # The device's whole run, as pelupdate would show it, down to the
            # closing message a technician looks for first.
            self.assertIn("Bootloader firmware version: \n1.5\n", text)
            self.assertIn("Do you want to continue (Y or N)?", text)
            self.assertIn(middle, text, serial)
            self.assertRegex(text, re.escape(end) + r"\d+ \d+ \S+\n$", serial)

    def test_dry_run_touches_no_device(self):
        folder = self.folder([("PEL001", HEALTHY), ("PEL002", HEALTHY)])
        # No --yes and no terminal: a dry run asks nothing.
        b = run(self.build, folder, "update", "fw.fwu", "--all", "--dry-run", "--report",
                "report.jsonl")
        self.assertEqual(b.status, 0, b.err)
        self.assertEqual([line.split() for line in b.out.replace("\r\n", "\n").splitlines()],
                         [["PEL001", "D2XX", "0x11"], ["PEL002", "D2XX", "0x12"]])
        self.assertIn("would be offered to 2 devices; none was touched", b.err)
        self.assertEqual(b.report(), b"")
        for k in range(2):
            self.assertEqual(b.transcript(f"adapter{k}.txt"), [])
        # It checks what a run would: the report's folder.
        b = run(self.build, folder, "update", "fw.fwu", "--all", "--dry-run", "--report",
                os.path.join("no such folder", "r.jsonl"))
        self.assertEqual(b.status, 2, b.err)

    def test_json_records_on_standard_output_only(self):
        folder = self.folder([("PEL001", HEALTHY), ("PEL002", HEALTHY)])
        b = run(self.build, folder, "update", "fw.fwu", "--all", "--yes", "--json")
        self.assertEqual(b.status, 0, b.err)
        lines = b.out.replace("\r\n", "\n").splitlines()
        self.assertEqual(sorted(json.loads(line)["serial"] for line in lines), ["PEL001", "PEL002"])
        self.assertIn("OUTCOME", b.err)

    def test_skip_same(self):
        folder = self.folder([("PEL001", HEALTHY + "installed 2.0\n"),
                              ("PEL002", HEALTHY + "installed 1.9\n"),
                              ("PEL003", HEALTHY + "installed none\n")])
        b = run(self.build, folder, "update", "fw.fwu", "--all", "--yes", "--skip-same",
                "--report", "report.jsonl")
        self.assertEqual(b.status, 0, b.err)
        records = b.records()
        self.assertEqual({s: r["outcome"] for s, r in records.items()},
                         {"PEL001": "Skipped", "PEL002": "Completed", "PEL003": "Completed"})
        self.assertEqual((records["PEL001"]["installed_before"], records["PEL001"]["installed_after"],
                          records["PEL001"]["blocks_sent"]), ("2.0", "2.0", 0))
        self.assertEqual(records["PEL003"]["installed_before"], "none")
        # The skipped device was never erased; its link was closed.
        erase = "3ED107C562B49F28"
        self.assertFalse(any(erase in " ".join(c) for c in b.transcript("adapter0.txt")))
        self.assertTrue(any(erase in " ".join(c) for c in b.transcript("adapter1.txt")))
        self.expect_link_closed(b, "adapter0.txt")
        # Without --skip-same the same device is updated.
        b = run(self.build, folder, "update", "fw.fwu", "--adapter", "PEL001", "--yes", "--json")
        self.assertEqual(b.status, 0, b.err)
        self.assertEqual(json.loads(b.out)["outcome"], "Completed")

    def test_choices_refused_before_any_adapter_is_touched(self):
        cases = [
            # (what, adapters, arguments, status, texts on the error stream)
            ("a serial number shared by two adapters",
             [("PEL001", HEALTHY), ("CLONE", HEALTHY), ("CLONE", HEALTHY)],
             ["--adapter", "CLONE", "--yes"], 3, ["CLONE", "0x12", "0x13", "neither is updated"]),
            ("a batch with a serial number shared by two adapters",
             [("PEL001", HEALTHY), ("CLONE", HEALTHY), ("CLONE", HEALTHY)],
             ["--adapter", "PEL001", "--adapter", "CLONE", "--yes"], 3,
             ["0x12 and D2XX at 0x13; no device is updated"]),
            ("--all over a shared serial number",
             [("CLONE", HEALTHY), ("CLONE", HEALTHY), ("PEL001", HEALTHY)], ["--all", "--yes"], 3,
             ["0x11", "0x12", "no device is updated"]),
            ("no adapter with the serial", [("PEL001", HEALTHY)],
             ["--adapter", "PEL009", "--yes"], 3, ["PEL009"]),
            ("the serial in other letter case", [("PEL001", HEALTHY), ("pel001x", HEALTHY)],
             ["--adapter", "pel001", "--yes"], 3, ["pel001 (there is PEL001: serial numbers are "
                                                   "compared as given"]),
            ("no terminal and no --yes", [("PEL001", HEALTHY)], ["--all"], 2, ["--yes"]),
            ("both --all and --adapter", [("PEL001", HEALTHY)],
             ["--all", "--adapter", "PEL001", "--yes"], 2, ["usage"]),
            ("neither", [("PEL001", HEALTHY)], ["--yes"], 2, ["usage"]),
            ("--match without --all", [("PEL001", HEALTHY)],
             ["--adapter", "PEL001", "--match", "x", "--yes"], 2, ["--match goes with --all"]),
            ("a transcript folder that is not there", [("PEL001", HEALTHY)],
             ["--all", "--yes", "--log-dir", "nowhere"], 2, ["nowhere", "no device was touched"]),
        ]
        for what, adapters, arguments, status, texts in cases:
            with self.subTest(what):
                folder = self.folder(adapters)
                b = run(self.build, folder, "update", "fw.fwu", *arguments)
                self.assertEqual(b.status, status, b.err)
                for text in texts:
                    self.assertIn(text, b.err)
                self.assertLess(b.seconds, 15)
                for k in range(len(adapters)):
                    self.assertEqual(b.transcript(f"adapter{k}.txt"), [], what)

    def test_a_two_port_adapter_port_by_port(self):
        # An FT2232: one USB device, one serial number, two ports with a
        # device behind each. The library lists each port as an adapter, its
        # serial number and description followed by the port's letter.
        folder = self.folder([("FTX1", [HEALTHY, HEALTHY])])
        b = run(self.build, folder, "list", "--json")
        self.assertEqual(b.status, 0, b.err)
        listed = [json.loads(line) for line in b.out.replace("\r\n", "\n").splitlines()]
        self.assertEqual([(a["serial"], a["description"], a["path"]) for a in listed],
                         [("FTX1A", "Dual RS232-HS A", "D2XX"), ("FTX1B", "Dual RS232-HS B", "D2XX")])
        # The USB device's serial number alone names neither port.
        b = run(self.build, folder, "update", "fw.fwu", "--adapter", "FTX1", "--yes")
        self.assertEqual(b.status, 3, b.err)
        self.assertIn("no adapter with serial number FTX1" + self.build.line_end, b.err)
        # Port B by its name: B's device is updated, A's never opened.
        b = run(self.build, folder, "update", "fw.fwu", "--adapter", "FTX1B", "--yes", "--report",
                "b.jsonl")
        self.assertEqual(b.status, 0, b.err)
        records = b.records("b.jsonl")
        self.assertEqual(list(records), ["FTX1B"])
        self.assertEqual((records["FTX1B"]["outcome"], records["FTX1B"]["adapter_path"]),
                         ("Completed", "D2XX"))
        self.assertEqual(b.flash("adapter1.txt")[:len(PAYLOAD)], PAYLOAD)
        self.assertEqual(b.transcript("adapter0.txt"), [])
        self.assertFalse(os.path.exists(os.path.join(folder, "adapter0.txt.flash")))
        # --all: both ports, two devices, a record each, each port's blocks
        # on its own device.
        b = run(self.build, folder, "update", "fw.fwu", "--all", "--yes", "--report", "all.jsonl")
        self.assertEqual(b.status, 0, b.err)
        records = b.records("all.jsonl")
        self.assertEqual({s: r["outcome"] for s, r in records.items()},
                         {"FTX1A": "Completed", "FTX1B": "Completed"})
        for k in (0, 1):
            self.assertEqual(b.flash(f"adapter{k}.txt")[:len(PAYLOAD)], PAYLOAD)
            self.assertEqual(sum(1 for c in b.transcript(f"adapter{k}.txt")
                                 if c[:2] == ["FT_Write", "n=512"]), BLOCKS)

    def test_file_missing_or_damaged(self):
        folder = self.folder([("PEL001", HEALTHY)])
        with open(os.path.join(folder, "fw.fwu"), "rb") as f:
            data = bytearray(f.read())
        data[10] ^= 1
        with open(os.path.join(folder, "bad.fwu"), "wb") as f:
            f.write(data)
        for name, text in (("none.fwu", "cannot be read"), ("bad.fwu", "damaged")):
            with self.subTest(name):
                b = run(self.build, folder, "update", name, "--all", "--yes")
                self.assertEqual(b.status, 2, b.err)
                self.assertIn(text, b.err)
                self.assertEqual(b.transcript("adapter0.txt"), [])

    def test_list(self):
        folder = self.folder([("PEL001", HEALTHY), ("PEL002", SLOW)])
        b = run(self.build, folder, "list", "--json")
        self.assertEqual(b.status, 0, b.err)
        listed = [json.loads(line) for line in b.out.replace("\r\n", "\n").splitlines()]
        self.assertEqual([(a["serial"], a["path"], a["held"]) for a in listed],
                         [("PEL001", "D2XX", False), ("PEL002", "D2XX", False)])
        # An adapter another program has open is listed as held, and a batch
        # on it fails without touching the device.
        began = time.monotonic()
        other = start(self.build, folder, "update", "fw.fwu", "--adapter", "PEL002", "--yes")
        try:
            deadline = time.monotonic() + 30
            while time.monotonic() < deadline:
                if any(c[:2] == ["FT_Write", "n=512"]
                       for c in Batch(0, "", "", folder, 0).transcript("adapter1.txt")):
                    break
                time.sleep(0.05)
            b = run(self.build, folder, "list")
            self.assertRegex(b.out, r"PEL001 .*free")
            self.assertRegex(b.out, r"PEL002 .*held by another program")
        finally:
            self.assertEqual(finish(other, folder, began).status, 0)

    def update_all_in_a_terminal(self, folder):
        """pelstation updating every adapter of the folder, with a report, in
        a terminal of its own: its process and the terminal's master side."""
        master, slave = pty.openpty()
        err = open(os.path.join(folder, "stderr.txt"), "wb")
        proc = subprocess.Popen(self.build.command(folder) + [
            "update", "fw.fwu", "--all", "--yes", "--report", "report.jsonl"], cwd=folder,
            env=self.build.env(folder), stdin=slave, stdout=subprocess.PIPE, stderr=err,
            start_new_session=True, preexec_fn=take_terminal)
        os.close(slave)
        err.close()
        return proc, master

    def test_stop_mid_batch(self):
        for how in self.build.stops:
            with self.subTest(how):
                self.stop_mid_batch(how)

    def stop_mid_batch(self, how):
        folder = self.folder([("PEL001", SLOW), ("PEL002", SLOW), ("PEL003", SLOW)])
        began = time.monotonic()
        # In a terminal of its own, where Ctrl+C can be typed.
        proc, master = self.update_all_in_a_terminal(folder)
        # Once every device is programming, the stop.
        deadline = time.monotonic() + 60
        probe = Batch(0, "", "", folder, 0)
        while time.monotonic() < deadline:
            if all(sum(1 for c in probe.transcript(f"adapter{k}.txt")
                       if c[:2] == ["FT_Write", "n=512"]) >= 2 for k in range(3)):
                break
            time.sleep(0.05)
        if how in KEYS:
            os.write(master, KEYS[how])  # on the terminal: the whole batch hears it
        else:
            os.kill(proc.pid, getattr(signal, how))  # to pelstation alone
        proc.communicate(timeout=60)
        os.close(master)
        with open(os.path.join(folder, "stderr.txt")) as f:
            b = Batch(proc.returncode, "", f.read(), folder, time.monotonic() - began)
        self.assertEqual(b.status, 1, b.err)
        self.assertIn("stopping every device after its current block", b.err)
        self.assertRegex(totals(b.err), r"^3 devices: 0 completed, 0 skipped, 3 stopped, 0 failed ")
        self.assertEqual(b.report().count(b"\n"), 3)
        for k, (serial, r) in enumerate(sorted(b.records().items())):
            self.assertEqual(r["outcome"], "UserAbort", serial)
            # Stopped after the block under way, not at the end.
            self.assertGreaterEqual(r["blocks_sent"], 2)
            self.assertLess(r["blocks_sent"], BLOCKS - 4)
            self.expect_link_closed(b, f"adapter{k}.txt")
            # No block was cut off: every block written was answered.
            calls = b.transcript(f"adapter{k}.txt")
            blocks = sum(1 for c in calls if c[:2] == ["FT_Write", "n=512"])
            self.assertEqual(blocks, r["blocks_sent"])

    def test_command_line(self):
        """Options as people write them: --opt=value, a value that merely
        begins with "-", help for each command; an unknown option, or a value
        forgotten before the next option, refused before any device is
        touched."""
        cases = [
            # (arguments, status, text on the stream, the report's name or None)
            (["update", "fw.fwu", "--all", "--yes", "--report=r.jsonl"], 0, "", "r.jsonl"),
            (["update", "fw.fwu", "--all", "--yes", "--report", "-r.jsonl"], 0, "", "-r.jsonl"),
            (["update", "fw.fwu", "--all", "--yes", "--report=--json"], 0, "", "--json"),
            (["update", "fw.fwu", "--adapter=PEL001", "--yes", "--report", "r.jsonl"], 0, "",
             "r.jsonl"),
            (["update", "fw.fwu", "--all", "--yes", "--report", "x.jsonl", "--report=r.jsonl"], 0,
             "", "r.jsonl"),  # the last counts
            (["update", "fw.fwu", "--all", "--yes", "--report", "--json"], 2,
             "--report needs a path, not the option --json", None),
            (["update", "fw.fwu", "--all", "--yes", "--report"], 2, "--report needs a path", None),
            (["update", "fw.fwu", "--all", "--yes", "--adapter", "--yes"], 2,
             "--adapter needs a serial number, not the option --yes", None),
            (["update", "fw.fwu", "--all", "--yes", "--frobnicate"], 2,
             "unknown option --frobnicate", None),
            (["update", "fw.fwu", "--all", "--yes", "-q"], 2, "unknown option -q", None),
            (["update", "fw.fwu", "other.fwu", "--all", "--yes"], 2,
             "one update file only; also given: other.fwu", None),
            (["list", "--frobnicate"], 2, "unknown option --frobnicate", None),
            (["update", "--help"], 0, "--report PATH", None),
            (["update", "--all", "-h"], 0, "--skip-same", None),
            (["list", "--help"], 0, "--json", None),
            (["--help"], 0, "pelstation update FILE", None),
            (["--version"], 0, "\nmaker's keys: none; unsigned update files are accepted\n", None),
        ]
        for arguments, status, text, report in cases:
            with self.subTest(arguments):
                folder = self.folder([("PEL001", HEALTHY)])
                self.build.command(folder)  # pelstation.exe's folder, under Wine
                before = sorted(os.listdir(folder))
                b = run(self.build, folder, *arguments)
                self.assertEqual(b.status, status, b.err)
                # (pelstation.exe writes its text with Windows' line ends.)
                self.assertIn(text, (b.out if status == 0 else b.err).replace("\r\n", "\n"))
                if report is None:
                    # Nothing touched, nothing made.
                    self.assertEqual(b.transcript("adapter0.txt"), [])
                    self.assertEqual(sorted(os.listdir(folder)), before)
                else:
                    self.assertEqual(b.records(report)["PEL001"]["outcome"], "Completed")



def take_terminal():
    fcntl.ioctl(0, termios.TIOCSCTTY, 0)


KEYS = {"Ctrl+C": b"\x03", "Ctrl+\\": b"\x1c"}


def cpu_seconds(pid):
    with open(f"/proc/{pid}/stat") as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


# Run inside `unshare -m --propagation private`, with the case's folder, then
# pairs of a tty's name and the pseudo-terminal it stands for, then the
# command: /dev holds those ttys (and /dev/null) and nothing else, so that
# the driver's way opens "/dev/ttyUSB<n>" as it does on a machine with
# the adapter, and reaches the device model.
DEV_SANDBOX = r"""
set -eu
dev=$1/dev
shift
mkdir -p "$dev"
mount -t tmpfs tmpfs "$dev"
touch "$dev/null"
mount --bind /dev/null "$dev/null"
while [ "$1" != -- ]; do
  touch "$dev/$1"
  mount --bind "$2" "$dev/$1"
  shift 2
done
shift
mount --move "$dev" /dev
exec "$@"
"""


def fake_sysfs(root, devices):
    """The ftdi_sio driver's entries under root as sysfs has them: each USB
    device (name, serial number, product, [tty numbers]) with an interface
    per tty, the driver's entry a link to the port under its interface."""
    driver = os.path.join(root, "bus", "usb-serial", "drivers", "ftdi_sio")
    os.makedirs(driver)
    for name, serial, product, ttys in devices:
        device = os.path.join(root, "devices", "pci0000:00", "0000:00:14.0", "usb1", name)
        os.makedirs(device)
        # As the kernel writes them: "%2d" and "%02x".
        for file, text in (("serial", serial), ("product", product),
                           ("bNumInterfaces", "%2d" % len(ttys))):
            with open(os.path.join(device, file), "w") as f:
                f.write(text + "\n")
        for interface, n in enumerate(ttys):
            port = os.path.join(device, f"{name}:1.{interface}", f"ttyUSB{n}")
            os.makedirs(port)
            with open(os.path.join(os.path.dirname(port), "bInterfaceNumber"), "w") as f:
                f.write("%02x\n" % interface)
            os.symlink(port, os.path.join(driver, f"ttyUSB{n}"))


class NativeBatch(Cases, unittest.TestCase):
    build = Native()
    Native.stops = ("SIGTERM", "SIGQUIT", "SIGHUP", "Ctrl+C", "Ctrl+\\")

    def test_child_writes_only_the_file_its_parent_checked(self):
        """A batch's child is given the SHA-256 of the file its parent
        checked: another file is refused before the device is touched, even
        one whose CRC is the same. (The child started by hand, its answer on
        a pipe of the test's own: natively. Every Windows batch passes the
        digest to its children.)"""
        folder = self.folder([("PEL001", HEALTHY)])
        with open(os.path.join(folder, "fw.fwu"), "rb") as f:
            data = f.read()
        checked = hashlib.sha256(data).hexdigest()
        # CRC-16's polynomial (x^16 + x^12 + x^5 + 1) added to the payload at a
        # byte boundary leaves the CRC as it was.
        other = bytearray(data)
        for i, b in enumerate(b"\x01\x10\x21"):
            other[100 + i] ^= b
        self.assertEqual(crc16(bytes(other[:-2])), int.from_bytes(other[-2:], "big"))
        self.assertEqual(crc16(data[:-2]), int.from_bytes(data[-2:], "big"))
        with open(os.path.join(folder, "other.fwu"), "wb") as f:
            f.write(other)
        for name, outcome in (("other.fwu", "ImageCorrupt"), ("fw.fwu", "Completed")):
            with self.subTest(name):
                # The parent's answer, Y, on a pipe that stays open: its end
                # would be a stop.
                answer, given = os.pipe()
                os.write(given, b"Y")
                try:
                    proc = subprocess.Popen(
                        self.build.command(folder) + ["--device", "PEL001", "--sha256", checked,
                                                      name],
                        cwd=folder, env=self.build.env(folder), stdin=answer,
                        stdout=subprocess.PIPE, stderr=subprocess.PIPE)
                    os.close(answer)
                    out, _ = proc.communicate(timeout=120)
                finally:
                    os.close(given)
                ends = [line for line in out.decode().splitlines() if line.startswith("@end ")]
                self.assertEqual([e.split()[1] for e in ends], [outcome], out)
        # The other file never reached the device: only the checked one's
        # run is in its transcript.
        self.assertEqual(Batch(0, "", "", folder, 0).flash("adapter0.txt")[:len(PAYLOAD)], PAYLOAD)
        writes = [c for c in Batch(0, "", "", folder, 0).transcript("adapter0.txt")
                  if c[:2] == ["FT_Write", "n=512"]]
        self.assertEqual(len(writes), BLOCKS)

    def test_child_tells_each_moment_of_its_run(self):
        """The child's moments come from its own definitions of the core's
        run events (station_device.cpp), never from pelupdate's silent ones,
        which pelstation must not link: versions, erase begun and done, every
        block in order, then the end."""
        folder = self.folder([("PEL001", HEALTHY)])
        with open(os.path.join(folder, "fw.fwu"), "rb") as f:
            checked = hashlib.sha256(f.read()).hexdigest()
        answer, given = os.pipe()
        os.write(given, b"Y")
        try:
            proc = subprocess.Popen(
                self.build.command(folder) + ["--device", "PEL001", "--sha256", checked, "fw.fwu"],
                cwd=folder, env=self.build.env(folder), stdin=answer,
                stdout=subprocess.PIPE, stderr=subprocess.PIPE)
            os.close(answer)
            out, _ = proc.communicate(timeout=120)
        finally:
            os.close(given)
        moments = [line.split()[0] for line in out.decode().splitlines()
                   if line.startswith("@") and not line.startswith("@block ")]
        blocks = [line for line in out.decode().splitlines() if line.startswith("@block ")]
        self.assertEqual(moments, ["@versions", "@erasing", "@erased", "@end"], out)
        self.assertEqual(blocks, ["@block %d %d" % (n, BLOCKS) for n in range(1, BLOCKS + 1)], out)
        self.assertEqual(proc.returncode, 0, out)

    def test_names_from_the_adapter_are_neither_paths_nor_terminal_controls(self):
        """A serial number and a description from the adapter's EEPROM that
        hold "../", an escape sequence and bytes past ASCII: the transcript
        stays in --log-dir under a name of the safe alphabet, the terminal is
        shown them escaped, and the records keep them as read. (Natively, as
        the other names of bytes past ASCII: a Windows child is handed its
        serial number through the system's code page.)"""
        serial = b"../\x1b[31m\x9bX"
        description = b"Bench\x1b]0;owned\x07\xc2\x9b2J"
        folder = self.folder([("PEL001", HEALTHY)])
        with open(os.path.join(folder, "adapters.txt"), "wb") as f:
            f.write(serial + b" adapter0.txt " + description + b"\n")
        os.makedirs(os.path.join(folder, "logs", "inner"))
        b = run(self.build, os.path.join(folder), "update", "fw.fwu", "--all", "--yes", "--log-dir",
                os.path.join("logs", "inner"), "--report", "report.jsonl")
        self.assertEqual(b.status, 0, b.err)
        self.assertEqual(sorted(os.listdir(os.path.join(folder, "logs"))), ["inner"])
        names = os.listdir(os.path.join(folder, "logs", "inner"))
        self.assertEqual(len(names), 1, names)
        self.assertRegex(names[0], r"^%2E%2E%2F%1B%5B31m%9BX-\d{8}T\d{6}Z\.log$")
        for text in (b.err.encode(),):
            self.assertNotIn(b"\x1b", text)
            self.assertNotIn(b"\x9b", text)
            self.assertIn(rb"../\x1B[31m\x9BX", text)
        record = json.loads(b.report().decode())
        self.assertEqual(record["serial"], serial.decode("utf-8", "replace"))
        listed = run(self.build, folder, "list")
        self.assertEqual(listed.status, 0, listed.err)
        self.assertNotIn("\x1b", listed.out)
        self.assertIn(r"../\x1B[31m\x9BX", listed.out)
        self.assertIn(r"Bench\x1B]0;owned\x07\xC2\x9B2J", listed.out)
        self.assertEqual(json.loads(run(self.build, folder, "list", "--json").out)["description"],
                         description.decode("utf-8", "replace"))

    def test_links_planted_in_shared_folders_are_never_followed(self):
        """In a folder others can write to, a link where pelstation makes a
        file (the probe of --log-dir, whose name holds the process id; a
        transcript, whose name holds the serial number and the time; the
        report) leads nowhere: the file it points to is left as it was."""
        folder = self.folder([("PEL001", HEALTHY)])
        precious = os.path.join(folder, "precious.txt")
        with open(precious, "w") as f:
            f.write("precious\n")
        shared = os.path.join(folder, "shared")
        os.mkdir(shared)

        def plant_probe():
            pid = os.getpid()  # the program's, after exec
            for name in (f".pelstation-{pid}.probe", f".pelstation-{pid}-0.probe"):
                os.symlink(precious, os.path.join(shared, name))
        # The probe: a link at its name is passed over.
        began = time.monotonic()
        proc = subprocess.Popen(self.build.command(folder) + [
            "update", "fw.fwu", "--all", "--dry-run", "--log-dir", "shared"], cwd=folder,
            env=self.build.env(folder), stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
            stderr=subprocess.PIPE, preexec_fn=plant_probe)
        b = finish(proc, folder, began)
        self.assertEqual(b.status, 0, b.err)
        with open(precious) as f:
            self.assertEqual(f.read(), "precious\n")
        for name in os.listdir(shared):
            os.unlink(os.path.join(shared, name))

        # The transcripts: links at every name the next seconds may give.
        now = time.time()
        for t in range(int(now), int(now) + 60):
            stamp = time.strftime("%Y%m%dT%H%M%SZ", time.gmtime(t))
            os.symlink(precious, os.path.join(shared, f"PEL001-{stamp}.log"))
        b = run(self.build, folder, "update", "fw.fwu", "--all", "--yes", "--log-dir", "shared")
        self.assertEqual(b.status, 1, b.err)
        self.assertRegex(b.err, r"shared/PEL001-\d{8}T\d{6}Z\.log: cannot be written")
        with open(precious) as f:
            self.assertEqual(f.read(), "precious\n")

        # The report: refused, saying why, before any device is touched.
        os.symlink(precious, os.path.join(shared, "report.jsonl"))
        writes = len(Batch(0, "", "", folder, 0).transcript("adapter0.txt"))
        b = run(self.build, folder, "update", "fw.fwu", "--all", "--yes", "--report",
                os.path.join("shared", "report.jsonl"))
        self.assertEqual(b.status, 2, b.err)
        self.assertIn("shared/report.jsonl: the report cannot be opened for writing (it is a "
                      "symbolic link, which pelstation does not follow; name the file itself); "
                      "no device was touched", b.err)
        self.assertEqual(len(Batch(0, "", "", folder, 0).transcript("adapter0.txt")), writes)
        with open(precious) as f:
            self.assertEqual(f.read(), "precious\n")

    def two_port_adapter_on_ftdi_sio(self):
        """The folder of a two-port adapter (an FT2232, serial FTX1) that
        Linux's ftdi_sio driver holds, as ttyUSB4 and ttyUSB5, each port's
        pseudo-terminal with a device model at its far end; and the models."""
        if ARGS.pty_device is None:
            self.fail("no --pty-device given")
        folder = self.folder([])
        fake_sysfs(os.path.join(folder, "sys"), [("1-2", "FTX1", "Dual RS232-HS", [4, 5])])
        models = []
        for letter in "AB":
            os.mkdir(os.path.join(folder, "port" + letter))
            models.append(PtyDevice(ARGS.pty_device, os.path.join(folder, "port" + letter)))
            self.addCleanup(models[-1].stop)
            models[-1].power_on(HEALTHY)
        return folder, models

    def on_ftdi_sio(self, folder, models, *args, env=None):
        """pelstation with the driver's ttys of `models` (ttyUSB4, ttyUSB5),
        the adapters those of the folder's sysfs tree, no D2XX library unless
        `env` brings one."""
        ttys = []
        for n, model in zip((4, 5), models):
            ttys += [f"ttyUSB{n}", model.pty]
        env = dict(env or {k: v for k, v in os.environ.items() if k != "LD_LIBRARY_PATH"},
                   PEL_SYSFS_ROOT=os.path.join(folder, "sys"))
        began = time.monotonic()
        proc = subprocess.Popen(["unshare", "-m", "--propagation", "private", "--", "sh", "-c",
                                 DEV_SANDBOX, "sandbox", folder] + ttys + ["--", ARGS.native[0]]
                                + list(args),
                                cwd=folder, env=env, stdin=subprocess.DEVNULL,
                                stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                                start_new_session=True)
        return finish(proc, folder, began)

    def test_a_two_port_adapter_through_ftdi_sio(self):
        # The driver's ttys of one USB device are named as the library names
        # its ports (test_a_two_port_adapter_port_by_port): a choice made in
        # one way holds in the other.
        folder, models = self.two_port_adapter_on_ftdi_sio()
        b = self.on_ftdi_sio(folder, models, "list", "--json")
        self.assertEqual(b.status, 0, b.err)
        self.assertEqual([(a["serial"], a["path"], a["location"])
                          for a in map(json.loads, b.out.splitlines())],
                         [("FTX1A", "/dev/ttyUSB4", "1-2"), ("FTX1B", "/dev/ttyUSB5", "1-2")])
        b = self.on_ftdi_sio(folder, models, "update", "fw.fwu", "--adapter", "FTX1", "--yes")
        self.assertEqual(b.status, 3, b.err)
        self.assertIn("no adapter with serial number FTX1\n", b.err)
        heard = [m.stream.mark() for m in models]
        b = self.on_ftdi_sio(folder, models, "update", "fw.fwu", "--adapter", "FTX1B", "--yes",
                             "--report", "b.jsonl")
        self.assertEqual(b.status, 0, b.err)
        records = b.records("b.jsonl")
        self.assertEqual(list(records), ["FTX1B"])
        self.assertEqual((records["FTX1B"]["outcome"], records["FTX1B"]["adapter_path"]),
                         ("Completed", "/dev/ttyUSB5"))
        self.assertEqual(models[1].flash(len(PAYLOAD)), PAYLOAD)
        # Port A's device heard nothing, and its flash is as it was.
        self.assertEqual(models[0].heard(heard[0]), [])
        self.assertNotEqual(models[1].heard(heard[1]), [])
        self.assertEqual(models[0].flash(len(PAYLOAD)), b"\xff" * len(PAYLOAD))
        for model in models:
            model.power_on(HEALTHY)
        b = self.on_ftdi_sio(folder, models, "update", "fw.fwu", "--all", "--yes", "--report",
                             "all.jsonl")
        self.assertEqual(b.status, 0, b.err)
        self.assertEqual({s: (r["outcome"], r["adapter_path"]) for s, r in b.records("all.jsonl").items()},
                         {"FTX1A": ("Completed", "/dev/ttyUSB4"), "FTX1B": ("Completed", "/dev/ttyUSB5")})
        # The summary names the tty too.
        self.assertEqual({s: c[0] for s, c in summary_rows(b.err).items()},
                         {"FTX1A": "/dev/ttyUSB4", "FTX1B": "/dev/ttyUSB5"})
        for model in models:
            self.assertEqual(model.flash(len(PAYLOAD)), PAYLOAD)

    def test_a_two_port_adapter_seen_by_both_ways(self):
        # On Linux the library lists the ports that ftdi_sio holds too (and
        # cannot open them): each port is listed once, by its tty, though the
        # library's description carries the port's letter and the USB
        # device's product string does not.
        folder, models = self.two_port_adapter_on_ftdi_sio()
        for k in (0, 1):
            with open(os.path.join(folder, f"adapter{k}.txt"), "w") as f:
                f.write(HEALTHY)
        with open(os.path.join(folder, "adapters.txt"), "w") as f:
            f.write("FTX1 adapter0.txt,adapter1.txt\n")
        env = self.build.env(folder)
        b = self.on_ftdi_sio(folder, models, "list", "--json", env=env)
        self.assertEqual(b.status, 0, b.err)
        self.assertEqual([(a["serial"], a["path"]) for a in map(json.loads, b.out.splitlines())],
                         [("FTX1A", "/dev/ttyUSB4"), ("FTX1B", "/dev/ttyUSB5")])
        b = self.on_ftdi_sio(folder, models, "update", "fw.fwu", "--adapter", "FTX1B", "--yes",
                             "--dry-run", env=env)
        self.assertEqual((b.status, b.out.split()), (0, ["FTX1B", "/dev/ttyUSB5", "1-2"]), b.err)

    def test_console_words_change_no_record(self):
        """The same batch with the child's console text in other words (each
        line of it reworded, its own '@' lines as they are): the same records,
        the same progress and summary. The parent reads the run's moments
        from the child's own lines, not from text meant for a person."""
        if not ARGS.reworded:
            self.fail("no --reworded build given")
        adapters = [("PEL001", SLOW + "reject 0 1\nreject 3 1\n"),  # first block refused too
                    ("PEL002", HEALTHY + "erase_done 00\n"),          # fails in the erase
                    ("PEL003", SILENT_IN_BLOCK_2),                    # fails in a block
                    ("PEL004", HEALTHY + "installed 2.0\n")]          # skipped
        seen = []
        for command in ([ARGS.native[0]], [ARGS.reworded]):
            folder = self.folder(adapters)
            os.mkdir(os.path.join(folder, "logs"))
            proc = subprocess.Popen(
                command + ["update", "fw.fwu", "--all", "--yes", "--skip-same", "--report",
                           "report.jsonl", "--log-dir", "logs"],
                cwd=folder, env=self.build.env(folder), stdin=subprocess.DEVNULL,
                stdout=subprocess.PIPE, stderr=subprocess.PIPE)
            out, err = proc.communicate(timeout=120)
            b = Batch(proc.returncode, out.decode(), err.decode(), folder, 0)
            records = b.records()
            for r in records.values():
                for varying in ("run", "time", "duration_s"):
                    del r[varying]
            # The figures, each device's end, and the summary without its
            # seconds (a phase passed within one look may not show).
            progress = sorted(re.sub(r" +\d+\.\d{3}$", "", line) for line in b.err.splitlines()
                              if re.match(r"PEL\d+ .*(programming \d+ %|Completed|LinkError|"
                                          r"Skipped)", line))
            logs = ""
            for name in os.listdir(os.path.join(folder, "logs")):
                with open(os.path.join(folder, "logs", name)) as f:
                    logs += f.read()
            seen.append((b.status, records, progress, logs))
        (status, records, progress, logs), (status2, records2, progress2, logs2) = seen
        # The reworded run did show other words, and the plain one its own.
        self.assertIn("\nErase OK.\n", logs)
        self.assertNotIn("\nErase OK.\n", logs2)
        self.assertIn("\n~ Erase OK.\n", logs2)
        self.assertEqual(status, 1)
        self.assertEqual({s: r["outcome"] for s, r in records.items()},
                         {"PEL001": "Completed", "PEL002": "LinkError", "PEL003": "LinkError",
                          "PEL004": "Skipped"})
        self.assertEqual((records["PEL002"]["installed_after"], records["PEL003"]["blocks_sent"],
                          records["PEL001"]["blocks_resent"]), (None, 2, 2))
        self.assertIn("PEL001          programming 0 %", progress)
        self.assertIn("PEL001          programming 91 %", progress)  # one line a tenth
        self.assertEqual((status2, records2, progress2), (status, records, progress))

    def test_records_are_json_whatever_the_names(self):
        """A serial number and a path of bytes that are not UTF-8, with
        control characters, and a long path: every record is one line of
        valid JSON, each byte that is not UTF-8 a U+FFFD."""
        serial = b"PEL\xff\x01\x7f\xc3"  # ends in half a character
        description = b"Bench \xfe\x1b[31m cable"
        folder = self.folder([("PEL001", HEALTHY)])
        with open(os.path.join(folder, "adapters.txt"), "wb") as f:
            f.write(serial + b" adapter0.txt " + description + b"\n")
        # Folders whose names hold a quote, a backslash, a tab, an escape, a
        # byte that is not UTF-8, and a path of 3,000 bytes in all.
        name = b"d\"\\\t\x1b\x80\xe9" + b"x" * 200
        path = b"."
        while len(path) < 3000:
            path += b"/" + name
        os.makedirs(os.path.join(os.fsencode(folder), path))
        path += b"/fw\x0b.fwu"
        shutil.copy(os.path.join(folder, "fw.fwu"), os.path.join(os.fsencode(folder), path))
        proc = subprocess.Popen(
            self.build.command(folder) + [b"update", path, b"--all", b"--yes", b"--json",
                                          b"--report", b"report.jsonl"],
            cwd=folder, env=self.build.env(folder), stdin=subprocess.DEVNULL,
            stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        out, err = proc.communicate(timeout=120)
        self.assertEqual(proc.returncode, 0, err)
        for data in (out, Batch(0, "", "", folder, 0).report()):
            lines = data.split(b"\n")
            self.assertEqual(lines[-1], b"")  # ends in a line end
            self.assertEqual(len(lines), 2)   # one line, one record
            record = json.loads(lines[0].decode("utf-8"))
            self.assertEqual(record["serial"], serial.decode("utf-8", "replace"))
            self.assertEqual(record["serial"], "PEL\ufffd\x01\x7f\ufffd")
            self.assertEqual(record["file"], path.decode("utf-8", "replace"))
            self.assertEqual(record["outcome"], "Completed")
        b = run(self.build, folder, "list", "--json")
        self.assertEqual(b.status, 0, b.err)
        listed = json.loads(b.out)
        self.assertEqual((listed["serial"], listed["description"]),
                         (serial.decode("utf-8", "replace"), description.decode("utf-8", "replace")))


    def test_report_on_a_full_disk(self):
        folder = self.folder([("PEL001", HEALTHY), ("PEL002", HEALTHY)])
        b = run(self.build, folder, "update", "fw.fwu", "--all", "--yes", "--report", "/dev/full",
                "--json")
        # The devices are updated; their records are not where they belong.
        self.assertEqual(b.status, 1, b.err)
        self.assertEqual([json.loads(line)["outcome"] for line in b.out.splitlines()],
                         ["Completed"] * 2)
        for serial in ("PEL001", "PEL002"):
            self.assertIn(f"/dev/full: the record of {serial} could not be written", b.err)

    def test_record_cut_short_is_taken_back_whole(self):
        # The report may grow by less than a record: the write comes out short
        # (a file size limit, as a full disk would) and is taken back.
        folder = self.folder([("PEL001", HEALTHY)])
        report = os.path.join(folder, "report.jsonl")
        earlier = b'{"serial":"EARLIER"}\n'
        with open(report, "wb") as f:
            f.write(earlier)
            f.truncate(4 << 20)  # past the simulator's own files, so only the report is limited
            f.seek(0, os.SEEK_END)
            f.write(b"\n")
        size = os.path.getsize(report)

        def limit():
            signal.signal(signal.SIGXFSZ, signal.SIG_IGN)
            resource.setrlimit(resource.RLIMIT_FSIZE, (size + 100, size + 100))
        proc = subprocess.Popen(self.build.command(folder) + [
            "update", "fw.fwu", "--all", "--yes", "--report", "report.jsonl"], cwd=folder,
            env=self.build.env(folder), stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
            stderr=subprocess.PIPE, start_new_session=True, preexec_fn=limit)
        b = finish(proc, folder, time.monotonic())
        self.assertEqual(b.status, 1, b.err)
        self.assertIn("report.jsonl: the record of PEL001 could not be written", b.err)
        self.assertRegex(totals(b.err), "1 completed.*; records missing from the report$")
        self.assertRegex(b.err, r"PEL001 .*Completed")
        self.assertEqual(os.path.getsize(report), size)

    def test_long_path_with_quotes_and_backslashes_in_the_record(self):
        folder = self.folder([("PEL001", HEALTHY)])
        # Longer than a record's old line; a quote, a backslash and a control
        # character on the way.
        parts = ['q"uote\\back\x01slash'] + ["d" * 200] * 12
        os.makedirs(os.path.join(folder, *parts))
        path = os.path.join(*parts, "fw.fwu")
        shutil.copy(os.path.join(folder, "fw.fwu"), os.path.join(folder, path))
        self.assertGreater(len(path), 2048)
        b = run(self.build, folder, "update", path, "--all", "--yes", "--report", "report.jsonl",
                "--json")
        self.assertEqual(b.status, 0, b.err)
        self.assertEqual((b.records()["PEL001"]["file"], b.records()["PEL001"]["outcome"]),
                         (path, "Completed"))
        self.assertEqual(json.loads(b.out)["file"], path)

    def test_child_that_crashes(self):
        # The library aborts in block 5's write.
        folder = self.folder([("PEL001", HEALTHY + "abort_call FT_Write 12\n"), ("PEL002", HEALTHY)])
        b = run(self.build, folder, "update", "fw.fwu", "--all", "--yes", "--report", "report.jsonl")
        self.assertEqual(b.status, 1, b.err)
        records = b.records()
        crashed = records["PEL001"]
        self.assertEqual((crashed["outcome"], crashed["phase"], crashed["signal"],
                          crashed["exit_status"], crashed["installed_after"]),
                         ("Crashed", "programming", signal.SIGABRT, None, None))
        # Block 5 was on its way: begun, never judged.
        self.assertEqual(crashed["blocks_sent"], block_writes(folder, 0) + 1)
        self.assertEqual(records["PEL002"]["outcome"], "Completed")
        self.assertRegex(summary_rows(b.err)["PEL001"][3], "Crashed")
        # Its path is the adapter's, though the child never named it.
        self.assertEqual((crashed["adapter_path"], summary_rows(b.err)["PEL001"][0]), ("D2XX", "D2XX"))
        self.assertRegex(b.err, r"(?m)^PEL001 +Crashed\r?$")

    def test_child_that_crashes_after_refused_blocks(self):
        # Blocks 2 and 3 refused once each and sent again; the library
        # aborts in a later write. Every block judged counts, refused or not.
        folder = self.folder([("PEL001", HEALTHY + "reject 2 1\nreject 3 1\nabort_call FT_Write 14\n")])
        b = run(self.build, folder, "update", "fw.fwu", "--all", "--yes", "--report", "report.jsonl")
        self.assertEqual(b.status, 1, b.err)
        crashed = b.records()["PEL001"]
        self.assertEqual(crashed["outcome"], "Crashed", b.err)
        writes = block_writes(folder, 0)
        self.assertGreaterEqual(writes, 5)  # two of them refused
        self.assertEqual(crashed["blocks_sent"], writes + 1)
        self.assertEqual(summary_rows(b.err)["PEL001"][4], str(writes + 1))

    def test_children_that_cannot_start(self):
        # The program is gone from its folder (replaced, removed) after the
        # batch began: no child can run it.
        folder = self.folder([("PEL001", HEALTHY + "list_ms 1000\n"), ("PEL002", HEALTHY)])
        shutil.copy(ARGS.native[0], os.path.join(folder, "pelstation"))
        proc = subprocess.Popen([os.path.join(folder, "pelstation"), "update", "fw.fwu", "--all",
                                 "--yes", "--report", "report.jsonl"], cwd=folder,
                                env=self.build.env(folder), stdin=subprocess.DEVNULL,
                                stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        os.unlink(os.path.join(folder, "pelstation"))
        b = finish(proc, folder, time.monotonic())
        self.assertEqual(b.status, 1, b.err)
        for serial, r in b.records().items():
            self.assertEqual((r["outcome"], r["phase"], r["blocks_sent"], r["exit_status"],
                              r["adapter_path"]), ("StartFailed", "starting", 0, None, "D2XX"), serial)
            self.assertIn(f"{serial}: cannot start its update", b.err)
            self.assertRegex(b.err, f"(?m)^{serial} +StartFailed$")
            self.assertEqual(summary_rows(b.err)[serial][:4], ["D2XX", "-", "-", "StartFailed"])

    def test_children_that_run_out_of_descriptors(self):
        # The batch may have no descriptor left for a child's pipes: that
        # child does not start, says so, and holds none of them after.
        folder = self.folder([("PEL001", SLOW), ("PEL002", HEALTHY), ("PEL003", HEALTHY)])

        def descriptors_while_the_first_programs(limit):
            def limited():
                if limit:
                    resource.setrlimit(resource.RLIMIT_NOFILE, (limit, limit))
            for name in os.listdir(folder):
                if name.endswith((".log", ".flash")):
                    os.unlink(os.path.join(folder, name))
            began = time.monotonic()
            chosen = ["--all"] if limit else ["--adapter", "PEL001"]
            proc = subprocess.Popen(self.build.command(folder) + ["update", "fw.fwu", "--yes", "--json"]
                                    + chosen,
                                    cwd=folder, env=self.build.env(folder), stdin=subprocess.DEVNULL,
                                    stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                                    start_new_session=True, preexec_fn=limited)
            wait_until(lambda: block_writes(folder, 0) >= 2)
            held = sorted(int(fd) for fd in os.listdir(f"/proc/{proc.pid}/fd"))
            return held, finish(proc, folder, began)

        held, b = descriptors_while_the_first_programs(None)
        self.assertEqual(b.status, 0, b.err)
        # Each start takes three pipes at once and keeps two of their ends:
        # with four or five descriptors to spare, the first start finds
        # room and the second none for its last pipe.
        for spare in (4, 5):
            with self.subTest(spare=spare):
                self.assertLess(max(held), len(held) + spare)
                now, b = descriptors_while_the_first_programs(len(held) + spare)
                self.assertEqual(b.status, 1, b.err)
                outcomes = {r["serial"]: (r["outcome"], r["exit_status"])
                            for r in map(json.loads, b.out.splitlines())}
                self.assertEqual(outcomes, {"PEL001": ("Completed", 0), "PEL002": ("StartFailed", None),
                                            "PEL003": ("StartFailed", None)}, b.err)
                self.assertIn("PEL002: cannot start its update", b.err)
                self.assertEqual(now, held)

    def test_hang_up_ignored_from_the_start(self):
        # Under nohup a hang-up is meant to go unheard.
        folder = self.folder([("PEL001", SLOW), ("PEL002", SLOW)])

        def nohup():
            signal.signal(signal.SIGHUP, signal.SIG_IGN)
        began = time.monotonic()
        proc = subprocess.Popen(self.build.command(folder) + [
            "update", "fw.fwu", "--all", "--yes", "--report", "report.jsonl"], cwd=folder,
            env=self.build.env(folder), stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
            stderr=subprocess.PIPE, start_new_session=True, preexec_fn=nohup)
        wait_until(lambda: all(block_writes(folder, k) >= 2 for k in range(2)))
        os.killpg(proc.pid, signal.SIGHUP)  # the whole batch, as a closed terminal does
        b = finish(proc, folder, began)
        self.assertEqual(b.status, 0, b.err)
        self.assertEqual({r["outcome"] for r in b.records().values()}, {"Completed"})

    def test_stop_while_the_adapters_are_listed(self):
        folder = self.folder([("PEL001", HEALTHY + "list_ms 1500\n"), ("PEL002", HEALTHY)])
        began = time.monotonic()
        proc = start(self.build, folder, "update", "fw.fwu", "--all", "--yes", "--report",
                     "report.jsonl")
        time.sleep(0.7)
        proc.send_signal(signal.SIGTERM)
        b = finish(proc, folder, began)
        self.assertEqual(b.status, 1, b.err)
        # No device was handed to its bootloader, and each says so.
        for k in range(2):
            self.assertEqual(b.transcript(f"adapter{k}.txt"), [])
        for serial, r in b.records().items():
            self.assertEqual((r["outcome"], r["phase"], r["installed_after"], r["adapter_path"]),
                             ("NotStarted", "starting", None, "D2XX"), serial)
            self.assertRegex(b.err, f"(?m)^{serial} +NotStarted$")
            self.assertEqual(summary_rows(b.err)[serial][:4], ["D2XX", "-", "-", "NotStarted"])

    def test_stop_at_the_question(self):
        folder = self.folder([("PEL001", HEALTHY), ("PEL002", HEALTHY)])
        master, slave = pty.openpty()
        began = time.monotonic()
        proc = subprocess.Popen(self.build.command(folder) + [
            "update", "fw.fwu", "--all", "--report", "report.jsonl"], cwd=folder,
            env=self.build.env(folder), stdin=slave, stdout=subprocess.PIPE, stderr=slave,
            start_new_session=True, preexec_fn=take_terminal)
        os.close(slave)
        seen = b""
        while b"(Y or N)?" not in seen and time.monotonic() < began + 30:
            seen += os.read(master, 4096)
        proc.send_signal(signal.SIGTERM)
        proc.communicate(timeout=60)
        os.close(master)
        b = Batch(proc.returncode, "", "", folder, 0)
        self.assertEqual(b.status, 1)
        for serial, r in b.records().items():
            self.assertEqual((r["outcome"], r["phase"], r["installed_after"]),
                             ("UserAbort", "waiting", "1.9"), serial)
        erase = "3ED107C562B49F28"
        for k in range(2):
            self.assertFalse(any(erase in " ".join(c) for c in b.transcript(f"adapter{k}.txt")))
            self.expect_link_closed(b, f"adapter{k}.txt")

    def test_second_stop_ends_a_stuck_device_by_force(self):
        folder = self.folder([("PEL001", SLOW), ("PEL002", STUCK_IN_BLOCK_5)])
        began = time.monotonic()
        proc = start(self.build, folder, "update", "fw.fwu", "--all", "--yes", "--report",
                     "report.jsonl")
        try:
            wait_until(lambda: block_writes(folder, 0) >= 6 and block_writes(folder, 1) == 4)
            proc.send_signal(signal.SIGTERM)
            # The one device stops after its block; the stuck one cannot, and
            # the batch waits for it without busying the processor.
            wait_until(lambda: os.path.exists(os.path.join(folder, "report.jsonl")) and
                       b"PEL001" in Batch(0, "", "", folder, 0).report(), 10)
            cpu = cpu_seconds(proc.pid)
            time.sleep(1.5)
            self.assertLess(cpu_seconds(proc.pid) - cpu, 0.3)
            self.assertIsNone(proc.poll())
        except BaseException:
            os.killpg(proc.pid, signal.SIGKILL)
            proc.communicate()
            raise
        stopped = time.monotonic()
        proc.send_signal(signal.SIGTERM)
        b = finish(proc, folder, began, timeout=30)
        self.assertLess(time.monotonic() - stopped, 5)
        self.assertEqual(b.status, 1, b.err)
        self.assertIn("ending every device still running by force", b.err)
        records = b.records()
        self.assertEqual(records["PEL001"]["outcome"], "UserAbort")
        stuck = records["PEL002"]
        self.assertEqual((stuck["outcome"], stuck["phase"], stuck["signal"], stuck["exit_status"],
                          stuck["blocks_sent"], stuck["installed_after"]),
                         ("Killed", "programming", signal.SIGKILL, None, 5, None))

    def test_silent_device_ended_by_force(self):
        folder = self.folder([("PEL001", HEALTHY), ("PEL002", STUCK_IN_BLOCK_5)])
        b = run(self.build, folder, "update", "fw.fwu", "--all", "--yes", "--report", "report.jsonl")
        self.assertEqual(b.status, 1, b.err)
        self.assertIn(f"PEL002: silent for {SILENCE_LIMIT_S} s while programming", b.err)
        records = b.records()
        self.assertEqual(records["PEL001"]["outcome"], "Completed")
        stuck = records["PEL002"]
        self.assertEqual((stuck["outcome"], stuck["phase"], stuck["signal"]),
                         ("Killed", "programming", signal.SIGKILL))
        self.assertGreater(stuck["duration_s"], SILENCE_LIMIT_S)
        self.assertLess(b.seconds, SILENCE_LIMIT_S + 10)

    def test_one_question_for_the_batch_on_a_terminal(self):
        folder = self.folder([("PEL001", HEALTHY), ("PEL002", HEALTHY + "installed 2.0\n")])
        for key, outcome, status in (("n", "Declined", 1), ("y", "Completed", 0)):
            with self.subTest(key):
                master, slave = pty.openpty()
                began = time.monotonic()

                proc = subprocess.Popen(self.build.command(folder) + [
                    "update", "fw.fwu", "--all", "--json"], cwd=folder,
                    env=self.build.env(folder), stdin=slave, stdout=subprocess.PIPE,
                    stderr=slave, start_new_session=True, preexec_fn=take_terminal)
                os.close(slave)
                seen = b""
                deadline = time.monotonic() + 30
                while b"(Y or N)?" not in seen and time.monotonic() < deadline:
                    seen += os.read(master, 4096)
                # Both devices' versions before the one question.
                self.assertIn(b"PEL001", seen)
                self.assertRegex(seen.decode(), r"PEL002 +1\.5 +2\.0 +2\.0 +\(the same\)")
                self.assertEqual(seen.count(b"(Y or N)?"), 1)
                os.write(master, key.encode() + b"\n")
                out, _ = proc.communicate(timeout=60)
                os.close(master)
                self.assertEqual(proc.returncode, status)
                records = [json.loads(line) for line in out.decode().splitlines()]
                self.assertEqual([r["outcome"] for r in records], [outcome] * 2)
                self.assertLess(time.monotonic() - began, 60)


class WindowsBatch(Cases, unittest.TestCase):
    build = Windows()
    # Wine's console host turns the key into the console's Ctrl+C event.
    Windows.stops = ("Ctrl+C",)

    @classmethod
    def setUpClass(cls):
        Windows.start_prefix()

    @classmethod
    def tearDownClass(cls):
        Windows.stop_prefix()

    def test_console_closed_mid_batch(self):
        # Closing the batch's console window, as Windows does it:
        # console_event.exe has the system start a thread at kernelbase's
        # CtrlRoutine in each process of the console, the batch first, and
        # end each once that thread has ended or after the system's 5 s.
        # The batch's handler must hold it until every device has stopped
        # after its block and its record is written: the batch ends itself.
        tool = os.path.join(os.path.dirname(ARGS.windows[0]), "tests", "windows",
                            "console_event.exe")
        self.assertTrue(os.path.exists(tool), f"no {tool}: the Windows build did not make it")
        # About 0.3 s a block: the close comes while the tool starts, well
        # before the last block.
        slower = "erase_ms 50\nprogram_ms 250\n"
        folder = self.folder([("PEL001", slower), ("PEL002", slower)])
        began = time.monotonic()
        # In a terminal, the console of a window.
        proc, master = self.update_all_in_a_terminal(folder)
        try:
            wait_until(lambda: all(block_writes(folder, k) >= 2 for k in range(2)))
            given = subprocess.run(["wine", tool, "close", "pelstation.exe"],
                                   env=self.build.env(folder), stdin=subprocess.DEVNULL,
                                   capture_output=True, timeout=60).stdout.decode()
            proc.communicate(timeout=60)
        finally:
            if proc.poll() is None:
                os.killpg(proc.pid, signal.SIGKILL)
                proc.communicate()
            os.close(master)
        with open(os.path.join(folder, "stderr.txt")) as f:
            b = Batch(proc.returncode, "", f.read(), folder, time.monotonic() - began)
        self.assertEqual(b.status, 1, b.err)
        self.assertIn("stopping every device after its current block", b.err)
        self.assertRegex(totals(b.err), r"^2 devices: 0 completed, 0 skipped, 2 stopped, 0 failed ")
        # Two whole lines of JSON, one per device.
        self.assertTrue(b.report().endswith(b"\n"), b.report())
        self.assertEqual(b.report().count(b"\n"), 2, b.report())
        records = b.records()
        self.assertEqual(sorted(records), ["PEL001", "PEL002"])
        for k, (serial, r) in enumerate(sorted(records.items())):
            self.assertEqual(r["outcome"], "UserAbort", serial)
            self.assertGreaterEqual(r["blocks_sent"], 2, serial)
            self.assertLess(r["blocks_sent"], BLOCKS - 4, serial)
            # Every block written was echoed and answered; the link closed last.
            calls = b.transcript(f"adapter{k}.txt")
            self.assertEqual(sum(1 for c in calls if c[:2] == ["FT_Write", "n=512"]), r["blocks_sent"])
            self.assertEqual(sum(1 for c in calls if c[:2] == ["FT_Write", "n=1"]),
                             r["blocks_sent"], serial)
            self.expect_link_closed(b, f"adapter{k}.txt")
        # The batch and its two children; the batch ended itself with a
        # stop's status, its children had ended before their turn came.
        lines = given.splitlines()
        self.assertEqual(len(lines), 3, given)
        self.assertRegex(lines[0], r"^pelstation\.exe \d+ ended itself 1$", given)
        for line in lines[1:]:
            self.assertRegex(line, r"^pelstation\.exe \d+ (gone|ended itself 1)$", given)


class KeyedStation(unittest.TestCase):
    """pelstation built with two maker's keys (the public keys of RFC 8032's
    TEST 2 and TEST 3, tests/doubles/test_maker_keys.cpp): what --version
    shows, and a device's run refusing a file for its signature named as
    such."""
    KEYS = ["3d4017c3e843895a92b70aa74d1b7ebc9c982ccf2ec4968cc0cd55f12af4660c",
            "fc51cd8e6218a1a38da47ed00230f0580816ed13ba3303ac5deb911548908025"]

    def setUp(self):
        if not ARGS.keyed:
            self.fail("no --keyed build given")

    def test_version_shows_the_keys(self):
        r = subprocess.run([ARGS.keyed, "--version"], capture_output=True, text=True, timeout=60)
        self.assertEqual(r.returncode, 0, r.stderr)
        # Each fingerprint is the SHA-256 of the key's DER form, as
        # MAKER-KEYS.txt lists it.
        prints = [hashlib.sha256(bytes.fromhex("302a300506032b6570032100" + k)).hexdigest()
                  for k in self.KEYS]
        self.assertRegex(r.stdout, r"^pelstation \d+\.\d+\.\d+\n")
        self.assertEqual(r.stdout.split("\n", 1)[1],
                         "maker's keys: 2; update files must be signed by one of them "
                         "(SHA-256 of each key's DER form):\n" + "".join(f"  {p}\n" for p in prints))

    def test_device_run_names_a_signature_refusal(self):
        """A device's run (the child, as a batch starts it) given a file
        whose signature does not hold, as when the .sig is replaced after
        the batch checked it: its end is SignatureRefused, not a damaged
        file's ImageCorrupt, and nothing is written."""
        build = Native()
        for what, signature, outcome in [("another key's signature", bytes(range(64)), "SignatureRefused"),
                                         ("no signature", None, "SignatureRefused"),
                                         ("a damaged file", bytes(range(64)), "ImageCorrupt")]:
            with self.subTest(what):
                folder = prepare([("PEL001", HEALTHY)])
                try:
                    with open(os.path.join(folder, "fw.fwu"), "rb") as f:
                        content = bytearray(f.read())
                    if outcome == "ImageCorrupt":
                        content[0] ^= 1
                        with open(os.path.join(folder, "fw.fwu"), "wb") as f:
                            f.write(content)
                    if signature is not None:
                        with open(os.path.join(folder, "fw.fwu.sig"), "wb") as f:
                            f.write(signature)
                    # The child is tied to the bytes its parent checked.
                    checked = hashlib.sha256(content).hexdigest()
                    r = subprocess.run([ARGS.keyed, "--device", "PEL001", "--sha256", checked, "fw.fwu"],
                                       cwd=folder, env=build.env(folder), stdin=subprocess.DEVNULL,
                                       capture_output=True, text=True, timeout=60)
                    ends = [line for line in r.stdout.splitlines() if line.startswith("@end ")]
                    self.assertEqual(len(ends), 1, r.stdout)
                    self.assertEqual(ends[0].split()[1], outcome, r.stdout)
                    self.assertEqual(r.returncode, 1)
                    self.assertFalse(any(c[:1] == ["FT_Write"] for c in
                                         Batch(0, "", "", folder, 0).transcript("adapter0.txt")))
                finally:
                    shutil.rmtree(folder, ignore_errors=True)


def main():
    global ARGS
    parser = argparse.ArgumentParser()
    parser.add_argument("--pelfwu", required=True)
    parser.add_argument("--native", nargs=2, metavar=("EXE", "SIMDIR"), required=True)
    parser.add_argument("--windows", nargs=2, metavar=("EXE", "DLL"))
    parser.add_argument("--reworded", metavar="EXE",
                        help="pelstation whose child rewords its console text")
    parser.add_argument("--pty-device", metavar="EXE",
                        help="the device model at a pseudo-terminal, for the ftdi_sio way")
    parser.add_argument("--keyed", metavar="EXE", help="pelstation built with two maker's keys")
    parser.add_argument("classes", nargs="*", default=["NativeBatch"])
    ARGS = parser.parse_args()
    # The programs run in folders of their own.
    ARGS.pelfwu = os.path.abspath(ARGS.pelfwu)
    ARGS.native = [os.path.abspath(p) for p in ARGS.native]
    if ARGS.reworded:
        ARGS.reworded = os.path.abspath(ARGS.reworded)
    if ARGS.pty_device:
        ARGS.pty_device = os.path.abspath(ARGS.pty_device)
    if ARGS.keyed:
        ARGS.keyed = os.path.abspath(ARGS.keyed)
    if ARGS.windows:
        ARGS.windows = [os.path.abspath(p) for p in ARGS.windows]
    suite = unittest.TestSuite()
    loader = unittest.TestLoader()
    for name in ARGS.classes:
        suite.addTests(loader.loadTestsFromName(name, sys.modules[__name__]))
    if suite.countTestCases() == 0:
        print("no test ran", file=sys.stderr)
        sys.exit(1)
    # The cases side by side; the workers are this script with its options.
    worker_argv = [sys.argv[0], "--pelfwu", ARGS.pelfwu, "--native", *ARGS.native,
                   *(["--windows", *ARGS.windows] if ARGS.windows else []),
                   *(["--reworded", ARGS.reworded] if ARGS.reworded else []),
                   *(["--pty-device", ARGS.pty_device] if ARGS.pty_device else []),
                   *(["--keyed", ARGS.keyed] if ARGS.keyed else [])]
    sys.exit(0 if parallel_cases.run(suite, sys.modules[__name__], worker_argv) else 1)


if __name__ == "__main__":
    main()
