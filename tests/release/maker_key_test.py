#!/usr/bin/env python3
"""A release built with the maker's keys (release.sh --maker-key, twice), as
shipped: pelupdate and pelstation on Linux and the x64 .exe under Wine,
each given files signed by either key (by the archive's own pelfwu and by
OpenSSL), and files they must refuse: no signature, one of 63 or 65 bytes,
another key's, a file changed by one byte with its CRC made right again. A
refused file never reaches the adapter: the simulated library's transcript
stays empty. The .exe takes FTD2XX.DLL from the system folder only: the
simulated library is there, and beside the .exe lies a file of that name
that is no library. The archive's pelfwu check passes exactly the files they
write.

Every program of every archive and the page's module carry exactly the two
keys, read back from the archives (packaging/keys_carried.py, as release.sh
runs it, and the x64 .exe asked under Wine and read for their version
resource), the stranger's key in none, and no key at all in the release
without keys.

Usage: maker_key_test.py --dist DIR --build DIR --sim-native DIR --keys DIR --unkeyed-dist DIR
  --keys: maker-a.pem, maker-b.pem (the release's keys, private halves) and
  stranger.pem, with the public halves beside them as maker-a.pub.pem and so on.
  --unkeyed-dist: the release of the same sources built without keys.
"""
import argparse
import hashlib
import os
import shutil
import subprocess
import sys
import tarfile
import tempfile
import unittest
import zipfile

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(os.path.dirname(HERE))
sys.path.insert(0, HERE)
sys.path.insert(0, os.path.join(ROOT, "tests", "support"))
sys.path.insert(0, os.path.join(ROOT, "tests", "tools"))
sys.path.insert(0, os.path.join(ROOT, "packaging"))
import e2e_harness  # noqa: E402
import pelstation_test  # noqa: E402
import keys_carried  # noqa: E402
import release_test  # noqa: E402
import targets  # noqa: E402
from pe_file import RT_VERSION, PeFile, version_info  # noqa: E402
from release_test import NATIVE, ShippedLinux, ShippedWindows, archive, unpack  # noqa: E402

ARGS = None
DECOY = None  # beside the keyed .exe in FTD2XX.DLL's place: no library
SIG = "PelBoot_VQ.fwu.sig"


def key(name):
    return os.path.join(ARGS.keys, name)


def fingerprint(public_pem):
    der = subprocess.run(["openssl", "pkey", "-pubin", "-in", public_pem, "-outform", "DER"],
                         capture_output=True, check=True).stdout
    return hashlib.sha256(der).hexdigest()


def openssl_sign(private_pem, content):
    with tempfile.NamedTemporaryFile() as f:
        f.write(content)
        f.flush()
        return subprocess.run(["openssl", "pkeyutl", "-sign", "-rawin", "-inkey", private_pem,
                               "-in", f.name], capture_output=True, check=True).stdout


class Files:
    """The update file, and each signature case: (what, file, signature or
    None, accepted)."""
    cases = None

    @classmethod
    def make(cls, pelfwu):
        folder = tempfile.mkdtemp(prefix="pel-keys-")
        try:
            with open(os.path.join(folder, "payload.bin"), "wb") as f:
                f.write(e2e_harness.PAYLOAD)
            subprocess.run([pelfwu, "pack", "payload.bin", "2.0"], cwd=folder, check=True,
                           stdout=subprocess.DEVNULL)
            # Signed by the archive's own pelfwu with the first key.
            subprocess.run([pelfwu, "sign", "PelBoot_VQ.fwu", "--key", key("maker-a.pem")],
                           cwd=folder, check=True)
            with open(os.path.join(folder, "PelBoot_VQ.fwu"), "rb") as f:
                content = f.read()
            with open(os.path.join(folder, SIG), "rb") as f:
                by_a = f.read()
            # The same payload with one byte changed, sealed again: its CRC holds.
            changed = bytearray(e2e_harness.PAYLOAD)
            changed[100] ^= 0x40
            with open(os.path.join(folder, "changed.bin"), "wb") as f:
                f.write(changed)
            subprocess.run([pelfwu, "pack", "changed.bin", "2.0", "-o", "changed.fwu"], cwd=folder,
                           check=True, stdout=subprocess.DEVNULL)
            with open(os.path.join(folder, "changed.fwu"), "rb") as f:
                resealed = f.read()
        finally:
            shutil.rmtree(folder, ignore_errors=True)
        by_b = openssl_sign(key("maker-b.pem"), content)
        cls.content = content
        cls.cases = [
            ("signed by the first key (pelfwu)", content, by_a, True),
            ("signed by the second key (OpenSSL)", content, by_b, True),
            ("no signature", content, None, False),
            ("63 bytes", content, by_a[:63], False),
            ("65 bytes", content, by_a + b"\0", False),
            ("another key's", content, openssl_sign(key("stranger.pem"), content), False),
            ("one byte changed, CRC made right", resealed, by_a, False),
        ]


class Updater:
    """pelupdate as shipped: a signed file goes on to the device and is
    written; any other ends with "Hex-file error." and no library call."""
    build = None

    def test_signature_cases(self):
        for what, content, signature, accepted in Files.cases:
            with self.subTest(what):
                beside = {SIG: signature} if signature is not None else {}
                r = e2e_harness.run(self.build, "erase_ms 100\n", file=content, beside=beside,
                                 keys="y" if accepted else "")
                self.assertEqual(r.status, 0)
                if accepted:
                    self.assertEqual(r.out, (e2e_harness.VERSIONS + "Y \n" + e2e_harness.PROGRESS +
                                             "FirmWare update OK.").replace("\n", self.build.line_end))
                    self.assertEqual(r.flash[:len(e2e_harness.PAYLOAD)], e2e_harness.PAYLOAD)
                else:
                    self.assertEqual(r.out, "Hex-file error.")
                    self.assertEqual(r.transcript, "")


class LinuxUpdater(Updater, unittest.TestCase):
    build = ShippedLinux()


class KeyedWindows(ShippedWindows):
    """pelupdate.exe of the keyed release, with the decoy beside it."""

    def dll(self):
        return DECOY


class WindowsUpdater(Updater, unittest.TestCase):
    build = KeyedWindows(next(t for t in release_test.WINDOWS_TARGETS if t.name == "windows-x64"))


class Station:
    """pelstation as shipped: a refused file is status 2 with the reason
    named, before any adapter is touched; a signed one is written."""
    REASONS = {
        "no signature": "no signature beside it",
        "63 bytes": "its signature (.sig) is not 64 bytes long",
        "65 bytes": "its signature (.sig) is not 64 bytes long",
        "another key's": "not signed by a key this pelstation knows",
        "one byte changed, CRC made right": "not signed by a key this pelstation knows",
    }

    def build(self, folder):
        raise NotImplementedError

    def test_signature_cases(self):
        folder = tempfile.mkdtemp(prefix="pel-keys-station-")
        try:
            build = self.build(folder)
            for what, content, signature, accepted in Files.cases:
                with self.subTest(what):
                    work = pelstation_test.prepare([("PEL001", pelstation_test.HEALTHY)])
                    try:
                        with open(os.path.join(work, "fw.fwu"), "wb") as f:
                            f.write(content)
                        if signature is not None:
                            with open(os.path.join(work, "fw.fwu.sig"), "wb") as f:
                                f.write(signature)
                        b = pelstation_test.run(build, work, "update", "fw.fwu", "--adapter", "PEL001",
                                                "--yes", "--report", "report.jsonl")
                        if accepted:
                            self.assertEqual(b.status, 0, b.err)
                            self.assertEqual(b.records()["PEL001"]["outcome"], "Completed")
                            self.assertEqual(b.flash("adapter0.txt")[:len(e2e_harness.PAYLOAD)],
                                             e2e_harness.PAYLOAD)
                        else:
                            self.assertEqual(b.status, 2, b.err)
                            self.assertIn("pelstation: fw.fwu: " + self.REASONS[what],
                                          b.err.replace("\r\n", "\n"))
                            self.assertEqual(b.transcript("adapter0.txt"), [])
                            self.assertFalse(os.path.exists(os.path.join(work, "report.jsonl")))
                    finally:
                        shutil.rmtree(work, ignore_errors=True)
        finally:
            shutil.rmtree(folder, ignore_errors=True)


class LinuxStation(Station, unittest.TestCase):
    def build(self, folder):
        linux = unpack(archive(f"{NATIVE.name}.tar.gz"), os.path.join(folder, "linux"))
        pelstation_test.ARGS = argparse.Namespace(
            pelfwu=e2e_harness.ARGS.pelfwu, native=[os.path.join(linux, "pelstation"), ARGS.sim_native])
        return pelstation_test.Native()


class WindowsStation(Station, unittest.TestCase):
    def build(self, folder):
        windows = unpack(archive("windows-x64.zip"), os.path.join(folder, "windows"))
        pelstation_test.ARGS = argparse.Namespace(
            pelfwu=e2e_harness.ARGS.pelfwu,
            windows=[os.path.join(windows, "pelstation.exe"), DECOY])
        pelstation_test.Windows.prefix = ShippedWindows.prefix
        return pelstation_test.Windows()


class ShippedPelfwu(unittest.TestCase):
    """The archive's own pelfwu, built with the release's keys, judges each
    file as the archive's pelupdate does: check exits 0 for exactly the files
    pelupdate writes, info says whether the signature holds, and check's
    help lists both keys."""

    def test_signature_cases(self):
        pelfwu = e2e_harness.ARGS.pelfwu
        for what, content, signature, accepted in Files.cases:
            with self.subTest(what), tempfile.TemporaryDirectory() as folder:
                path = os.path.join(folder, "PelBoot_VQ.fwu")
                with open(path, "wb") as f:
                    f.write(content)
                if signature is not None:
                    with open(path + ".sig", "wb") as f:
                        f.write(signature)
                r = subprocess.run([pelfwu, "check", path], capture_output=True, text=True)
                self.assertEqual((r.returncode, r.stdout, r.stderr), (0 if accepted else 1, "", ""))
                r = subprocess.run([pelfwu, "info", path], capture_output=True, text=True)
                self.assertEqual(r.returncode, 0 if accepted else 1, r.stdout)
                self.assertIn("accepted:   yes\n" if accepted else
                              "accepted:   no, not signed by a key built into this pelfwu", r.stdout)

    def test_help_lists_the_keys(self):
        r = subprocess.run([e2e_harness.ARGS.pelfwu, "check", "--help"], capture_output=True, text=True)
        self.assertEqual(r.returncode, 0)
        for public in ("maker-a.pub.pem", "maker-b.pub.pem"):
            self.assertIn(f"  {fingerprint(key(public))}\n", r.stdout)


class KeysListed(unittest.TestCase):
    """Both keys' fingerprints, as OpenSSL computes them, in MAKER-KEYS.txt
    beside the archives and in every archive."""

    def test_fingerprints_in_the_release(self):
        expected = {fingerprint(key("maker-a.pub.pem")), fingerprint(key("maker-b.pub.pem"))}

        def listed(text):
            return {line.split()[0] for line in text.splitlines()
                    if len(line.split()) == 2 and len(line.split()[0]) == 64}

        with open(os.path.join(ARGS.dist, "MAKER-KEYS.txt")) as f:
            self.assertEqual(listed(f.read()), expected)
        with open(os.path.join(ARGS.dist, "SHA256SUMS")) as f:
            self.assertIn("  MAKER-KEYS.txt\n", f.read())
        names = sorted(n for n in os.listdir(ARGS.dist) if n.startswith("pelupdate-"))
        self.assertGreaterEqual(len(names), 6)
        for name in names:
            with self.subTest(name):
                path = os.path.join(ARGS.dist, name)
                if name.endswith(".zip"):
                    with zipfile.ZipFile(path) as z:
                        (member,) = [m for m in z.namelist() if m.endswith("MAKER-KEYS.txt")]
                        text = z.read(member).decode()
                else:
                    with tarfile.open(path) as t:
                        (member,) = [m for m in t.getnames() if m.endswith("MAKER-KEYS.txt")]
                        text = t.extractfile(member).read().decode()
                self.assertEqual(listed(text), expected)


class KeysCarried(unittest.TestCase):
    """The keys read back from the built files, not from what the build was
    given."""

    def carried(self, dist):
        return subprocess.run([sys.executable, os.path.join(ROOT, "packaging", "keys_carried.py"), dist],
                              capture_output=True, text=True, timeout=600)

    def listed(self):
        return [fingerprint(key("maker-a.pub.pem")), fingerprint(key("maker-b.pub.pem"))]

    def test_every_program_carries_the_listed_keys(self):
        r = self.carried(ARGS.dist)
        self.assertEqual(r.returncode, 0, r.stdout + r.stderr)
        lines = [line for line in r.stdout.splitlines() if not line.startswith("== ")]
        self.assertEqual(len(lines), 3 * len(targets.targets()) + 1, r.stdout)
        for line in lines:
            self.assertRegex(line, r": the listed keys \((bytes|bytes, and asked)\)$")
        self.assertEqual(sum(line.endswith("(bytes, and asked)") for line in lines), 3, r.stdout)

    def test_no_other_key_in_either_release(self):
        """The stranger's key in no program of the keyed release; none of the
        three keys in any program of the release without keys."""
        stranger = fingerprint(key("stranger.pub.pem"))
        for dist, absent in ((ARGS.dist, [stranger]), (ARGS.unkeyed_dist, self.listed() + [stranger])):
            for name in sorted(os.listdir(dist)):
                if not name.startswith("pelupdate-"):
                    continue
                programs = keys_carried.members(os.path.join(dist, name))
                self.assertGreaterEqual(len(programs), 1, name)
                for program, data in programs:
                    with self.subTest(f"{os.path.basename(dist)}/{name}/{program}"):
                        found = keys_carried.keys_in_bytes(data, absent)
                        self.assertEqual({f: at for f, at in found.items() if at}, {})

    def test_windows_programs_say_their_keys(self):
        """pelfwu.exe and pelstation.exe of the x64 archive, asked under Wine;
        every .exe's version resource names the keys (Comments) and says
        "maker-signed update files only" in its description."""
        folder = tempfile.mkdtemp(prefix="pel-keys-exe-")
        try:
            app = unpack(archive("windows-x64.zip"), os.path.join(folder, "app"))
            env = dict(os.environ, WINEPREFIX=ShippedWindows.prefix, WINEDEBUG="-all")
            for program in ("pelfwu", "pelstation"):
                with self.subTest(program):
                    r = subprocess.run(["wine", os.path.join(app, program + ".exe"), "--version"],
                                       capture_output=True, text=True, env=env, timeout=120)
                    self.assertEqual(r.returncode, 0, r.stderr)
                    self.assertEqual(keys_carried.reported(r.stdout.splitlines()), self.listed(), r.stdout)
            for target in release_test.WINDOWS_TARGETS:
                zipped = unpack(archive(f"{target.name}.zip"), os.path.join(folder, target.name))
                for program in ("pelupdate", "pelfwu", "pelstation"):
                    with self.subTest(f"{target.name}/{program}.exe"):
                        (block,) = PeFile(os.path.join(zipped, program + ".exe")).resources(RT_VERSION)
                        strings = version_info(block)[1]
                        self.assertEqual(strings["Comments"],
                                         "Writes only update files signed by one of the maker's keys "
                                         "(SHA-256 of each key's DER form): " + ", ".join(self.listed()))
                        self.assertTrue(strings["FileDescription"].endswith(
                            " (maker-signed update files only)"), strings["FileDescription"])
        finally:
            shutil.rmtree(folder, ignore_errors=True)

    def test_a_key_listed_but_not_carried_is_refused(self):
        """The same archives beside a MAKER-KEYS.txt that lists the stranger's
        key in place of the second: every program is refused, naming it."""
        folder = tempfile.mkdtemp(prefix="pel-keys-listed-")
        try:
            for name in os.listdir(ARGS.dist):
                if name.startswith("pelupdate-"):
                    os.symlink(os.path.join(ARGS.dist, name), os.path.join(folder, name))
            stranger = fingerprint(key("stranger.pub.pem"))
            with open(os.path.join(folder, "MAKER-KEYS.txt"), "w") as f:
                f.write(f"{self.listed()[0]} maker-a.pub.pem\n{stranger} stranger.pub.pem\n")
            r = self.carried(folder)
            self.assertEqual(r.returncode, 1, r.stdout)
            lines = [line for line in r.stdout.splitlines() if not line.startswith("== ")]
            self.assertEqual(len(lines), 3 * len(targets.targets()) + 1, r.stdout)
            for line in lines:
                self.assertIn(f": does not carry {stranger}", line)
        finally:
            shutil.rmtree(folder, ignore_errors=True)


def setUpModule():
    global DECOY
    ShippedWindows.start_prefix()
    # A build with keys takes the vendor's library from the system folder
    # only, never from its own, which may be the update file's.
    shutil.copy(os.path.join(ARGS.build, "windows-x64", "sim", "FTD2XX.DLL"),
                os.path.join(ShippedWindows.prefix, "drive_c", "windows", "system32", "FTD2XX.DLL"))
    DECOY = os.path.join(ShippedWindows.prefix, "decoy-FTD2XX.DLL")
    with open(DECOY, "wb") as f:
        f.write(b"not a library: a program built with keys never loads it\n")
    Files.make(e2e_harness.ARGS.pelfwu)


def tearDownModule():
    ShippedWindows.stop_prefix()


if __name__ == "__main__":
    parser = argparse.ArgumentParser()
    parser.add_argument("--dist", required=True)
    parser.add_argument("--build", required=True, help="the release's build folders' parent")
    parser.add_argument("--sim-native", required=True)
    parser.add_argument("--keys", required=True)
    parser.add_argument("--unkeyed-dist", required=True, help="the release built without keys")
    ARGS, rest = parser.parse_known_args()
    for name in ("dist", "build", "sim_native", "keys", "unkeyed_dist"):
        setattr(ARGS, name, os.path.abspath(getattr(ARGS, name)))
    release_test.ARGS = ARGS
    unpacked = tempfile.mkdtemp(prefix="pel-keys-pelfwu-")
    e2e_harness.ARGS = argparse.Namespace(
        pelfwu=os.path.join(unpack(archive(f"{NATIVE.name}.tar.gz"), os.path.join(unpacked, "u")), "pelfwu"))
    try:
        result = unittest.main(argv=[sys.argv[0], "-v", *rest], exit=False).result
    finally:
        shutil.rmtree(unpacked, ignore_errors=True)
    # A filter that matched nothing is no pass.
    sys.exit(0 if result.wasSuccessful() and result.testsRun else 1)
