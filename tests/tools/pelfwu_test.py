#!/usr/bin/env python3
"""pelfwu against files built without it (Python's own CRC-16/XMODEM with a
seed), and against the updater's own verdict on the same files.

Usage: pelfwu_test.py PELFWU PELUPDATE [--windows PELFWU_EXE] [unittest arguments]

With --windows, WindowsNames runs the Windows build under Wine as well.
"""
import argparse
import binascii
import concurrent.futures
import hashlib
import os
import pty
import re
import resource
import select
import shutil
import signal
import socket
import stat
import subprocess
import sys
import tempfile
import threading
import unittest

PELFWU = PELUPDATE = PELFWU_EXE = None
CAPACITY = 5_000_000
MAX_PAYLOAD = CAPACITY - 4
WINE64 = "/usr/lib/wine/wine64"  # Debian's


def sealed(payload, major, minor):
    body = bytes(payload) + bytes([major, minor])
    return body + binascii.crc_hqx(body, 0x56A8).to_bytes(2, "big")


def pelfwu(*args, cwd=None, preexec_fn=None):
    return subprocess.run([PELFWU, *args], cwd=cwd, capture_output=True, text=True, timeout=60,
                          preexec_fn=preexec_fn)


def entries(folder):
    return sorted(os.listdir(folder))


class Fixtures:
    """Files every check below is run against: (name, content, accepted)."""

    @staticmethod
    def all():
        big = bytes((i * 31 + 7) & 0xFF for i in range(CAPACITY - 4))
        swapped = bytearray(sealed(b"abc", 1, 2))
        swapped[-2], swapped[-1] = swapped[-1], swapped[-2]
        flipped = bytearray(sealed(b"hello", 3, 4))
        flipped[1] ^= 0x10
        return [
            ("worked example, empty payload", bytes([0x01, 0x00, 0xA3, 0xCA]), True),
            ("worked example, abc", bytes([0x61, 0x62, 0x63, 0x01, 0x02, 0x61, 0x7D]), True),
            ("line ends and 0x1A", sealed(b"\r\n\x1a\n\r\x1a", 9, 1), True),
            ("512 bytes", sealed(bytes(range(256)) * 2, 255, 255), True),
            ("swapped CRC", bytes(swapped), False),
            ("payload bit flipped", bytes(flipped), False),
            ("empty", b"", False),
            ("two bytes: the seed", bytes([0x56, 0xA8]), False),
            ("exactly the capacity", sealed(big, 7, 7), True),
            ("capacity plus junk", sealed(big, 7, 7) + b"\xAA\xBB", True),
            ("longer, valid only as a whole", sealed(big + b"xyz", 1, 0), False),
        ]


class Pack(unittest.TestCase):
    def setUp(self):
        self.dir = tempfile.TemporaryDirectory()
        self.d = self.dir.name

    def tearDown(self):
        self.dir.cleanup()

    def write(self, name, content):
        path = os.path.join(self.d, name)
        with open(path, "wb") as f:
            f.write(content)
        return path

    def read(self, name):
        with open(os.path.join(self.d, name), "rb") as f:
            return f.read()

    def test_output_matches_an_independent_crc(self):
        cases = [(b"", 1, 0), (b"abc", 1, 2), (bytes(range(256)) * 9, 0, 255),
                 (b"\r\n\x1a" * 300, 255, 0)]
        for payload, major, minor in cases:
            self.write("payload.bin", payload)
            erase = ["--erase-only"] if not payload else []
            r = pelfwu("pack", "payload.bin", f"{major}.{minor}", "--force", *erase, cwd=self.d)
            self.assertEqual(r.returncode, 0, r.stderr)
            self.assertEqual(self.read("PelBoot_VQ.fwu"), sealed(payload, major, minor))

    def test_worked_examples(self):
        self.write("empty.bin", b"")
        self.write("abc.bin", b"abc")
        self.assertEqual(pelfwu("pack", "empty.bin", "1.0", "-o", "a.fwu", "--erase-only",
                                cwd=self.d).returncode, 0)
        self.assertEqual(pelfwu("pack", "abc.bin", "1.2", "-o", "b.fwu", cwd=self.d).returncode, 0)
        self.assertEqual(self.read("a.fwu"), bytes([0x01, 0x00, 0xA3, 0xCA]))
        self.assertEqual(self.read("b.fwu"), bytes([0x61, 0x62, 0x63, 0x01, 0x02, 0x61, 0x7D]))

    def test_refusals_leave_nothing_behind(self):
        self.write("p.bin", b"abc")
        self.write("max.bin", bytes(CAPACITY - 4))
        self.write("toolarge.bin", bytes(CAPACITY - 3))
        cases = [
            ("version part above 255", ["p.bin", "256.0"]),
            ("negative version", ["p.bin", "-1.0"]),
            ("no minor", ["p.bin", "1"]),
            ("letters", ["p.bin", "1.x"]),
            ("three parts", ["p.bin", "1.2.3"]),
            ("payload too large", ["toolarge.bin", "1.0"]),
            ("unreadable payload", ["missing.bin", "1.0"]),
            ("payload is a folder", [".", "1.0"]),
            ("missing arguments", ["p.bin"]),
        ]
        for what, args in cases:
            with self.subTest(what):
                r = pelfwu("pack", *args, "-o", "out.fwu", cwd=self.d)
                self.assertEqual(r.returncode, 2, what)
                self.assertTrue(r.stderr.startswith("pelfwu: "), r.stderr)
                self.assertEqual(r.stdout, "")
                self.assertEqual(sorted(os.listdir(self.d)), ["max.bin", "p.bin", "toolarge.bin"])
                if args[0] == "p.bin" and len(args) == 2:  # a bad version
                    self.assertIn(f"version '{args[1]}' is not MAJOR.MINOR", r.stderr)
        # The largest payload that fits is taken.
        r = pelfwu("pack", "max.bin", "1.0", "-o", "max.fwu", cwd=self.d)
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertEqual(os.path.getsize(os.path.join(self.d, "max.fwu")), CAPACITY)

    def test_existing_output_needs_force(self):
        self.write("p.bin", b"new")
        self.write("PelBoot_VQ.fwu", b"old file")
        r = pelfwu("pack", "p.bin", "2.0", cwd=self.d)
        self.assertEqual(r.returncode, 2)
        self.assertIn("--force", r.stderr)
        self.assertEqual(self.read("PelBoot_VQ.fwu"), b"old file")
        r = pelfwu("pack", "p.bin", "2.0", "--force", cwd=self.d)
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertEqual(self.read("PelBoot_VQ.fwu"), sealed(b"new", 2, 0))
        self.assertEqual(sorted(os.listdir(self.d)), ["PelBoot_VQ.fwu", "p.bin"])

    def test_unwritable_output_keeps_the_old_file(self):
        self.write("p.bin", b"abc")
        os.mkdir(os.path.join(self.d, "out.fwu"))  # a folder in the way
        r = pelfwu("pack", "p.bin", "1.0", "-o", "out.fwu", "--force", cwd=self.d)
        self.assertNotEqual(r.returncode, 0)
        self.assertTrue(os.path.isdir(os.path.join(self.d, "out.fwu")))
        self.assertEqual(sorted(os.listdir(self.d)), ["out.fwu", "p.bin"])


class InfoAndCheck(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.dir = tempfile.TemporaryDirectory()
        cls.files = []
        for i, (name, content, accepted) in enumerate(Fixtures.all()):
            path = os.path.join(cls.dir.name, f"f{i}.fwu")
            with open(path, "wb") as f:
                f.write(content)
            cls.files.append((name, path, content, accepted))

    @classmethod
    def tearDownClass(cls):
        cls.dir.cleanup()

    def test_check_and_info_verdicts(self):
        for name, path, content, accepted in self.files:
            with self.subTest(name):
                r = pelfwu("check", path)
                self.assertEqual(r.returncode, 0 if accepted else 1, name)
                self.assertEqual(r.stdout + r.stderr, "")
                r = pelfwu("info", path)
                self.assertEqual(r.returncode, 0 if accepted else 1, name)
                self.assertIn("accepted:   yes" if accepted else "accepted:   no", r.stdout)

    def test_info_figures(self):
        path = os.path.join(self.dir.name, "three-blocks.fwu")
        content = sealed(bytes(1500), 2, 30)
        with open(path, "wb") as f:
            f.write(content)
        crc = int.from_bytes(content[-2:], "big")
        out = pelfwu("info", path).stdout
        self.assertIn("version:    2.30\n", out)
        self.assertIn("payload:    1500 bytes\n", out)
        self.assertIn(f"crc:        stored 0x{crc:04X}, computed 0x{crc:04X}, match\n", out)
        self.assertIn("blocks:     3 of 512 bytes\n", out)
        # 3 blocks x 1026 bytes x 10 bits / 115200 baud = 0.267 s
        self.assertIn("wire time:  0.27 s at 115,200 baud (1026 bytes a block)\n", out)

        swapped = content[:-2] + content[-1:] + content[-2:-1]
        with open(path, "wb") as f:
            f.write(swapped)
        out = pelfwu("info", path).stdout
        self.assertIn(f"stored 0x{int.from_bytes(swapped[-2:], 'big'):04X}, "
                      f"computed 0x{crc:04X}, MISMATCH", out)

    def test_unreadable_file(self):
        for args in (["info", "/nonexistent/x.fwu"], ["check", "/nonexistent/x.fwu"],
                     ["check", self.dir.name]):
            r = pelfwu(*args)
            self.assertEqual(r.returncode, 2, args)
            self.assertTrue(r.stderr.startswith("pelfwu: "))

    def test_updater_agrees(self):
        """The updater, given the same file and no adapter library, says
        "Hex-file error." exactly for the files pelfwu rejects."""
        def updater_verdict(item):
            name, path, content, _ = item
            with tempfile.TemporaryDirectory() as d:
                with open(os.path.join(d, "PelBoot_VQ.fwu"), "wb") as f:
                    f.write(content)
                env = dict(os.environ, LD_LIBRARY_PATH=d)
                r = subprocess.run([PELUPDATE], cwd=d, env=env, stdin=subprocess.DEVNULL,
                                   capture_output=True, timeout=60, start_new_session=True)
                return r.stdout
        with concurrent.futures.ThreadPoolExecutor(max_workers=6) as pool:
            verdicts = list(pool.map(updater_verdict, self.files))
        for (name, path, _, _), said in zip(self.files, verdicts):
            with self.subTest(name):
                accepted = pelfwu("check", path).returncode == 0
                self.assertEqual(said, b"Data exchange error." if accepted else b"Hex-file error.")

    def test_updater_agrees_on_what_cannot_be_read(self):
        """What the updater takes as no file at all (a folder, a FIFO), check
        refuses as unreadable."""
        for make in (os.mkdir, os.mkfifo):
            with self.subTest(make.__name__), tempfile.TemporaryDirectory() as d:
                make(os.path.join(d, "PelBoot_VQ.fwu"))
                r = subprocess.run([PELUPDATE], cwd=d, env=dict(os.environ, LD_LIBRARY_PATH=d),
                                   stdin=subprocess.DEVNULL, capture_output=True, timeout=60,
                                   start_new_session=True)
                self.assertEqual(r.stdout, b"Update-file not found.")
                self.assertEqual(pelfwu("check", "PelBoot_VQ.fwu", cwd=d).returncode, 2)


def make_fifo(path):
    os.mkfifo(path)


def make_socket(path):
    s = socket.socket(socket.AF_UNIX)
    s.bind(path)
    s.close()  # the entry stays


def make_device(path):
    """A character device like /dev/null, if this process may make one."""
    try:
        os.mknod(path, stat.S_IFCHR | 0o666, os.makedev(1, 3))
    except PermissionError:
        return False
    return True


class OddInputs(unittest.TestCase):
    """Inputs that never end, never start or are no file at all: a clear
    refusal and status 2 at once, never a crash or a hang."""

    def setUp(self):
        self.dir = tempfile.TemporaryDirectory()
        self.d = self.dir.name
        os.mkfifo(os.path.join(self.d, "fifo"))  # nobody ever writes to it
        make_socket(os.path.join(self.d, "sock"))
        os.mkdir(os.path.join(self.d, "folder"))
        # 10 GB, sparse: only reading it whole would take long.
        with open(os.path.join(self.d, "huge.bin"), "wb") as f:
            f.truncate(10_000_000_000)

    def tearDown(self):
        self.dir.cleanup()

    def test_refusals(self):
        before = entries(self.d)
        not_regular = "pelupdate reads only a regular file"
        too_large = f"the largest payload pelupdate takes is {MAX_PAYLOAD} bytes"
        cases = [
            (["pack", "/dev/zero", "1.0"], f"/dev/zero: more than {MAX_PAYLOAD} bytes; {too_large}"),
            (["pack", "/dev/urandom", "1.0"], f"/dev/urandom: more than {MAX_PAYLOAD} bytes"),
            (["pack", "huge.bin", "1.0"], f"huge.bin: 10000000000 bytes; {too_large}"),
            (["pack", "fifo", "1.0"], "fifo: the payload is empty"),
            (["pack", "folder", "1.0"], "folder: is a folder"),
            (["pack", "sock", "1.0"], "sock: is a socket"),
        ]
        for command in ("info", "check"):
            cases += [
                ([command, "/dev/zero"], f"/dev/zero: is a device; {not_regular}"),
                ([command, "/dev/urandom"], f"/dev/urandom: is a device; {not_regular}"),
                ([command, "/dev/null"], f"/dev/null: is a device; {not_regular}"),
                ([command, "fifo"], f"fifo: is a FIFO or pipe; {not_regular}"),
                ([command, "sock"], f"sock: is a socket; {not_regular}"),
                ([command, "folder"], "folder: is a folder"),
            ]
        for args, message in cases:
            with self.subTest(" ".join(args)):
                output = ["-o", "out.fwu"] if args[0] == "pack" else []
                r = pelfwu(*args, *output, cwd=self.d)
                self.assertEqual(r.returncode, 2, r.stderr)
                self.assertEqual(r.stdout, "")
                self.assertTrue(r.stderr.startswith("pelfwu: " + message), r.stderr)
                self.assertEqual(entries(self.d), before)

    def test_every_file_read_is_refused_in_its_words(self):
        """The update file, a key and a signature are read by one loader:
        each refusal names the file as given and says why, in the words of
        the kind of file it is, with status 2 and nothing written."""
        with open(os.path.join(self.d, "u.fwu"), "wb") as f:
            f.write(sealed(b"abc", 1, 0))
        self.assertEqual(pelfwu("keygen", "k.pem", "pub.pem", cwd=self.d).returncode, 0)
        before = entries(self.d)
        missing = "cannot be read: No such file or directory"
        signature_only_regular = "the programs read only a regular file"
        cases = [  # (arguments, stderr)
            (["info", "missing.fwu"], f"missing.fwu: {missing}"),
            (["check", "missing.fwu"], f"missing.fwu: {missing}"),
            (["info", ""], "the file name is empty"),
            (["check", "--", ""], "the file name is empty"),
            (["sign", "", "--key", "k.pem"], "the file name is empty"),
            (["info", "u.fwu", "--key", "missing.pem"], f"missing.pem: {missing}"),
            (["check", "u.fwu", "--key", "missing.pem"], f"missing.pem: {missing}"),
            (["sign", "u.fwu", "--key", "missing.pem"], f"missing.pem: {missing}"),
            (["info", "u.fwu", "--key", "folder"], "folder: cannot be read: Is a directory"),
            (["verify", "u.fwu", "--key", "fifo"],
             "fifo: not a PEM key (BEGIN PRIVATE KEY or BEGIN PUBLIC KEY)"),
            (["verify", "u.fwu", "--key", "pub.pem", "--sig", "folder"],
             f"folder: is a folder; {signature_only_regular}"),
            (["verify", "u.fwu", "--key", "pub.pem", "--sig", "fifo"],
             f"fifo: is a FIFO or pipe; {signature_only_regular}"),
            (["verify", "u.fwu", "--key", "pub.pem", "--sig", "sock"],
             f"sock: is a socket; {signature_only_regular}"),
        ]
        for args, message in cases:
            with self.subTest(" ".join(args)):
                r = pelfwu(*args, cwd=self.d)
                self.assertEqual((r.returncode, r.stdout, r.stderr), (2, "", f"pelfwu: {message}\n"))
                self.assertEqual(entries(self.d), before)
        # Beside the file, a signature that is no regular file is an error for
        # check, and a line of the report for info.
        os.mkdir(os.path.join(self.d, "u.fwu.sig"))
        r = pelfwu("check", "u.fwu", "--key", "pub.pem", cwd=self.d)
        self.assertEqual((r.returncode, r.stderr),
                         (2, f"pelfwu: u.fwu.sig: is a folder; {signature_only_regular}\n"))
        r = pelfwu("info", "u.fwu", "--key", "pub.pem", cwd=self.d)
        self.assertEqual(r.returncode, 1)
        self.assertTrue(r.stdout.endswith(
            f"signature:  u.fwu.sig: is a folder; {signature_only_regular}\n"), r.stdout)

    def test_payload_through_a_pipe(self):
        """A pipe carries a payload like a file (as `pelfwu pack <(...)` does),
        read as it comes, up to the writer's end."""
        payload = bytes((i * 7) & 0xFF for i in range(200_000))  # more than a pipe holds
        rfd, wfd = os.pipe()

        def writer():
            os.write(wfd, payload[:1000])
            threading.Event().wait(0.3)  # the reader must wait for the rest
            os.write(wfd, payload[1000:])
            os.close(wfd)
        thread = threading.Thread(target=writer)
        thread.start()
        try:
            r = subprocess.run([PELFWU, "pack", f"/dev/fd/{rfd}", "3.1", "-o", "out.fwu"],
                               cwd=self.d, pass_fds=(rfd,), capture_output=True, text=True,
                               timeout=60)
        finally:
            thread.join(timeout=60)
            os.close(rfd)
        self.assertEqual(r.returncode, 0, r.stderr)
        with open(os.path.join(self.d, "out.fwu"), "rb") as f:
            self.assertEqual(f.read(), sealed(payload, 3, 1))

    def test_only_the_first_capacity_bytes_are_judged(self):
        """A valid file followed by 10 GB: judged on its first 5,000,000
        bytes, at once, as the updater does, and info says more follows."""
        big = bytes((i * 13) & 0xFF for i in range(CAPACITY - 4))
        path = os.path.join(self.d, "huge.fwu")
        with open(path, "wb") as f:
            f.write(sealed(big, 4, 2))
            f.truncate(10_000_000_000)
        self.assertEqual(pelfwu("check", path).returncode, 0)
        r = pelfwu("info", path)
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertIn("huge.fwu, 10000000000 bytes\n", r.stdout)
        self.assertIn(f"note:       more follows: pelupdate reads only the first {CAPACITY} bytes",
                      r.stdout)
        self.assertIn("version:    4.2\n", r.stdout)


class Output(unittest.TestCase):
    """pack replaces a regular file only, keeps its mode, and names the output
    as given in every message."""

    def setUp(self):
        self.dir = tempfile.TemporaryDirectory()
        self.d = self.dir.name
        with open(os.path.join(self.d, "p.bin"), "wb") as f:
            f.write(b"new payload")

    def tearDown(self):
        self.dir.cleanup()

    def path(self, name):
        return os.path.join(self.d, name)

    def test_only_a_regular_file_is_replaced(self):
        with open(self.path("precious"), "wb") as f:
            f.write(b"keep me")
        os.mkdir(self.path("folder"))
        makers = [
            ("a symbolic link", "link", lambda p: os.symlink("precious", p)),
            ("a symbolic link", "dangling", lambda p: os.symlink("nowhere/x.fwu", p)),
            ("a symbolic link", "link-to-folder", lambda p: os.symlink("folder", p)),
            ("a FIFO or pipe", "fifo", make_fifo),
            ("a socket", "sock", make_socket),
            ("a folder", "dir", os.mkdir),
            ("a device", "dev", make_device),
        ]
        made = []
        for kind, name, make in makers:
            if make(self.path(name)) is False:
                continue  # no device nodes here
            made.append((kind, name, os.lstat(self.path(name))))
        self.assertGreaterEqual(len(made), 6)
        before = entries(self.d)
        for kind, name, st in made:
            for force in ([], ["--force"]):
                with self.subTest(name, force=force):
                    r = pelfwu("pack", "p.bin", "1.0", "-o", name, *force, cwd=self.d)
                    self.assertEqual(r.returncode, 2)
                    self.assertEqual(
                        r.stderr, f"pelfwu: {name}: is {kind}; pelfwu replaces only a regular file\n")
                    after = os.lstat(self.path(name))
                    self.assertEqual((after.st_mode, after.st_ino, after.st_rdev),
                                     (st.st_mode, st.st_ino, st.st_rdev))
                    self.assertEqual(entries(self.d), before)
        self.assertEqual(os.readlink(self.path("dangling")), "nowhere/x.fwu")
        with open(self.path("precious"), "rb") as f:
            self.assertEqual(f.read(), b"keep me")

    def test_force_keeps_the_permission_bits(self):
        for mode in (0o444, 0o600, 0o640, 0o755):
            with self.subTest(oct(mode)):
                with open(self.path("out.fwu"), "wb") as f:
                    f.write(b"old")
                os.chmod(self.path("out.fwu"), mode)
                r = pelfwu("pack", "p.bin", "2.0", "-o", "out.fwu", "--force", cwd=self.d)
                self.assertEqual(r.returncode, 0, r.stderr)
                self.assertEqual(stat.S_IMODE(os.stat(self.path("out.fwu")).st_mode), mode)
                with open(self.path("out.fwu"), "rb") as f:
                    self.assertEqual(f.read(), sealed(b"new payload", 2, 0))
                os.chmod(self.path("out.fwu"), 0o600)
                os.remove(self.path("out.fwu"))
        # A new file gets what the umask leaves.
        r = pelfwu("pack", "p.bin", "2.0", "-o", "new.fwu", cwd=self.d,
                   preexec_fn=lambda: os.umask(0o027))
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertEqual(stat.S_IMODE(os.stat(self.path("new.fwu")).st_mode), 0o640)

    def test_messages_name_the_output_as_given(self):
        with open(self.path("old.fwu"), "wb") as f:
            f.write(b"old file")

        def small_files_only():
            # Writes past 1000 bytes fail with EFBIG instead of a signal.
            signal.signal(signal.SIGXFSZ, signal.SIG_IGN)
            resource.setrlimit(resource.RLIMIT_FSIZE, (1000, 1000))

        with open(self.path("big.bin"), "wb") as f:
            f.write(bytes(5000))
        cases = [
            (["p.bin", "-o", "nodir/out.fwu"], None,
             "pelfwu: nodir/out.fwu: cannot be written: No such file or directory\n"),
            (["p.bin", "-o", "p.bin/out.fwu"], None,
             "pelfwu: p.bin/out.fwu: cannot be written: Not a directory\n"),
            (["p.bin", "-o", "old.fwu"], None,
             "pelfwu: old.fwu: exists (use --force to replace it)\n"),
            (["big.bin", "-o", "old.fwu", "--force"], small_files_only,
             "pelfwu: old.fwu: cannot be written: File too large\n"),
            (["p.bin", "-o", ""], None, "pelfwu: -o was given an empty file name\n"),
        ]
        before = entries(self.d)
        for args, preexec, message in cases:
            with self.subTest(args):
                r = pelfwu("pack", args[0], "1.0", *args[1:], cwd=self.d, preexec_fn=preexec)
                self.assertEqual(r.returncode, 2)
                self.assertEqual(r.stderr.split("Usage:")[0], message)
                self.assertEqual(entries(self.d), before)  # no temporary file left
                with open(self.path("old.fwu"), "rb") as f:
                    self.assertEqual(f.read(), b"old file")

    def test_a_replaced_files_signature_goes_with_it(self):
        """The signature beside the output signs what it held before: --force
        removes it (a link itself, never what it points to) and says so;
        without --force nothing is written; what is no file or link there is
        refused, and nothing is changed."""
        with open(self.path("elsewhere"), "wb") as f:
            f.write(b"a link's target")
        cases = [
            # (what, old .fwu, what lies at out.fwu.sig, --force, status, message, .sig left)
            ("replaced file", True, "file", True, 0,
             "pelfwu: removed out.fwu.sig: it signed what out.fwu held before, not the new file\n",
             False),
            ("replaced file, a link as the signature", True, "link", True, 0,
             "pelfwu: removed out.fwu.sig: it signed what out.fwu held before, not the new file\n",
             False),
            ("new file, an earlier one's signature", False, "file", True, 0,
             "pelfwu: removed out.fwu.sig: it signed what out.fwu held before, not the new file\n",
             False),
            ("new file, no --force", False, "file", False, 2,
             "pelfwu: out.fwu.sig: the signature of an earlier out.fwu lies there (use --force to "
             "write the new file and remove it)\n", True),
            ("old file, no --force", True, "file", False, 2,
             "pelfwu: out.fwu: exists (use --force to replace it)\n", True),
            ("a folder where the signature would be", True, "folder", True, 2,
             "pelfwu: out.fwu.sig: is a folder where the signature of the old file would be; "
             "remove it first\n", True),
        ]
        for what, old, sig, force, status, message, sig_left in cases:
            with self.subTest(what):
                if old:
                    with open(self.path("out.fwu"), "wb") as f:
                        f.write(b"old file")
                if sig == "file":
                    with open(self.path("out.fwu.sig"), "wb") as f:
                        f.write(bytes(64))
                elif sig == "link":
                    os.symlink("elsewhere", self.path("out.fwu.sig"))
                else:
                    os.mkdir(self.path("out.fwu.sig"))
                r = pelfwu("pack", "p.bin", "2.0", "-o", "out.fwu", *(["--force"] if force else []),
                           cwd=self.d)
                self.assertEqual((r.returncode, r.stderr, r.stdout), (status, message, ""))
                self.assertEqual(os.path.lexists(self.path("out.fwu.sig")), sig_left)
                if status == 0:
                    with open(self.path("out.fwu"), "rb") as f:
                        self.assertEqual(f.read(), sealed(b"new payload", 2, 0))
                elif old:
                    with open(self.path("out.fwu"), "rb") as f:
                        self.assertEqual(f.read(), b"old file")
                else:
                    self.assertFalse(os.path.exists(self.path("out.fwu")))
                with open(self.path("elsewhere"), "rb") as f:
                    self.assertEqual(f.read(), b"a link's target")
                for name in ("out.fwu", "out.fwu.sig"):
                    if os.path.isdir(self.path(name)):
                        os.rmdir(self.path(name))
                    elif os.path.lexists(self.path(name)):
                        os.remove(self.path(name))
                self.assertEqual(entries(self.d), ["elsewhere", "p.bin"])

    def test_empty_payload_only_with_erase_only(self):
        with open(self.path("empty.bin"), "wb"):
            pass
        r = pelfwu("pack", "empty.bin", "1.0", cwd=self.d)
        self.assertEqual(r.returncode, 2)
        self.assertEqual(r.stderr, "pelfwu: empty.bin: the payload is empty: pelupdate would "
                                   "erase the main firmware and write nothing (use --erase-only "
                                   "to make such a file)\n")
        self.assertFalse(os.path.exists(self.path("PelBoot_VQ.fwu")))
        r = pelfwu("pack", "p.bin", "1.0", "--erase-only", cwd=self.d)
        self.assertEqual(r.returncode, 2)
        self.assertIn("--erase-only is for an empty payload; this one has 11 bytes", r.stderr)
        self.assertFalse(os.path.exists(self.path("PelBoot_VQ.fwu")))

        r = pelfwu("pack", "/dev/null", "1.0", "--erase-only", cwd=self.d)
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertEqual(pelfwu("check", "PelBoot_VQ.fwu", cwd=self.d).returncode, 0)
        r = pelfwu("info", "PelBoot_VQ.fwu", cwd=self.d)
        self.assertEqual(r.returncode, 0)
        self.assertIn("accepted:   yes\nwarning:    no payload: pelupdate would erase the main "
                      "firmware and write nothing", r.stdout)
        # A file with a payload carries no such warning.
        pelfwu("pack", "p.bin", "1.0", "-o", "full.fwu", cwd=self.d)
        self.assertNotIn("warning", pelfwu("info", "full.fwu", cwd=self.d).stdout)


class Names:
    """File and folder names in any script, for the native tool and for the
    Windows one under Wine: `tool` is the command, `env` its environment."""
    tool = None
    env = None
    # The mode bits a private key must not have: none for its group or
    # others. Wine maps a rule for the file's owner alone to the owner's and
    # the group's bits, and a rule for others to the others' bits.
    not_for_others = 0o077

    def run_tool(self, *args):
        r = subprocess.run([*self.tool, *args], cwd=self.d, env=self.env, capture_output=True,
                           timeout=120, stdin=subprocess.DEVNULL)
        # Strict UTF-8: a garbled name fails here or in the comparison.
        return (r.returncode, r.stdout.decode("utf-8").replace("\r\n", "\n"),
                r.stderr.decode("utf-8").replace("\r\n", "\n"))

    def setUp(self):
        self.dir = tempfile.TemporaryDirectory()
        self.d = self.dir.name
        os.mkdir(os.path.join(self.d, "Ünïcode"))
        with open(os.path.join(self.d, "日本.bin"), "wb") as f:
            f.write(b"abc")

    def tearDown(self):
        self.dir.cleanup()

    def content(self, name):
        with open(os.path.join(self.d, name), "rb") as f:
            return f.read()

    def test_names_in_any_script(self):
        out = "Ünïcode/日本.fwu"
        self.assertEqual(self.run_tool("pack", "日本.bin", "1.2", "-o", out), (0, "", ""))
        self.assertEqual(self.content(out), sealed(b"abc", 1, 2))
        status, stdout, stderr = self.run_tool("info", out)
        self.assertEqual(status, 0, stderr)
        self.assertTrue(stdout.startswith(f"file:       {out}, 7 bytes\n"), stdout)
        self.assertEqual(self.run_tool("check", out), (0, "", ""))

        self.assertEqual(self.run_tool("pack", "日本.bin", "1.3", "-o", out),
                         (2, "", f"pelfwu: {out}: exists (use --force to replace it)\n"))
        os.chmod(os.path.join(self.d, out), 0o444)
        self.assertEqual(self.run_tool("pack", "日本.bin", "1.3", "-o", out, "--force"),
                         (0, "", ""))
        self.assertEqual(self.content(out), sealed(b"abc", 1, 3))
        self.assertEqual(stat.S_IMODE(os.stat(os.path.join(self.d, out)).st_mode), 0o444)
        self.assertEqual(
            self.run_tool("pack", "日本.bin", "1.3", "-o", "Ünïcode", "--force"),
            (2, "", "pelfwu: Ünïcode: is a folder; pelfwu replaces only a regular file\n"))
        status, _, stderr = self.run_tool("info", "Ünïcode/ない.fwu")
        self.assertEqual(status, 2)
        self.assertTrue(stderr.startswith("pelfwu: Ünïcode/ない.fwu: cannot be read: "), stderr)
        self.assertEqual(sorted(os.listdir(os.path.join(self.d, "Ünïcode"))), ["日本.fwu"])


    def test_force_takes_the_signature_with_the_file(self):
        """pack --force removes the signature beside the file it replaces,
        and says so, names in any script."""
        out = "Ünïcode/日本.fwu"
        self.assertEqual(self.run_tool("pack", "日本.bin", "1.2", "-o", out)[0], 0)
        with open(os.path.join(self.d, out + ".sig"), "wb") as f:
            f.write(bytes(64))
        self.assertEqual(self.run_tool("pack", "日本.bin", "1.3", "-o", out, "--force"),
                         (0, "", f"pelfwu: removed {out}.sig: it signed what {out} held before, "
                                 "not the new file\n"))
        self.assertEqual(sorted(os.listdir(os.path.join(self.d, "Ünïcode"))), ["日本.fwu"])
        self.assertEqual(self.content(out), sealed(b"abc", 1, 3))

    def test_private_key_for_its_owner_alone(self):
        """keygen's private key is readable by its owner alone, whatever its
        folder lets others do (on Windows by access rules of its own, which
        Wine keeps as the file's mode); sign warns, and signs, with a key
        others may read."""
        status, _, stderr = self.run_tool("keygen", "Ünïcode/k.pem", "Ünïcode/k.pub.pem")
        self.assertEqual(status, 0, stderr)
        key = os.path.join(self.d, "Ünïcode", "k.pem")
        self.assertEqual(stat.S_IMODE(os.stat(key).st_mode) & self.not_for_others, 0,
                         oct(stat.S_IMODE(os.stat(key).st_mode)))
        self.assertEqual(self.run_tool("pack", "日本.bin", "1.2", "-o", "f.fwu")[0], 0)
        self.assertEqual(self.run_tool("sign", "f.fwu", "--key", "Ünïcode/k.pem"), (0, "", ""))
        shutil.copyfile(key, os.path.join(self.d, "open.pem"))
        os.chmod(os.path.join(self.d, "open.pem"), 0o644)
        status, stdout, stderr = self.run_tool("sign", "f.fwu", "--key", "open.pem", "-o", "open.sig")
        self.assertEqual((status, stdout), (0, ""), stderr)
        self.assertTrue(stderr.startswith("pelfwu: warning: open.pem: ") and
                        stderr.endswith("; anyone who can read a private key can sign update files "
                                        "in its name: make it readable by its owner alone\n"), stderr)
        with open(os.path.join(self.d, "f.fwu.sig"), "rb") as f:
            self.assertEqual(self.content("open.sig"), f.read())


class NativeNames(Names, unittest.TestCase):
    def setUp(self):
        self.tool = [PELFWU]
        super().setUp()


class WindowsNames(Names, unittest.TestCase):
    prefix = None
    not_for_others = 0o007

    @classmethod
    def setUpClass(cls):
        if not PELFWU_EXE:
            raise unittest.SkipTest("no Windows build given")
        cls.prefix = tempfile.mkdtemp(prefix="pelfwu-wine-")
        cls.env = dict(os.environ, WINEPREFIX=cls.prefix, WINEDEBUG="-all")
        # The 64-bit loader itself: `wine` picks the 32-bit one whenever
        # wine32 is installed, which a kernel without 32-bit support cannot run.
        wine = WINE64 if os.access(WINE64, os.X_OK) else "wine"
        subprocess.run([wine, "wineboot", "-i"], env=cls.env, stdin=subprocess.DEVNULL,
                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, timeout=300)
        cls.tool = [wine, PELFWU_EXE]

    @classmethod
    def tearDownClass(cls):
        if cls.prefix:
            subprocess.run(["wineserver", "-k"], env=cls.env, timeout=60)
            shutil.rmtree(cls.prefix, ignore_errors=True)

    def test_devices_are_not_files(self):
        for args, message in [
                (["pack", "日本.bin", "1.0", "-o", "NUL", "--force"],
                 "pelfwu: NUL: is a device; pelfwu replaces only a regular file\n"),
                (["info", "NUL"], "pelfwu: NUL: is a device; pelupdate reads only a regular file\n"),
                (["pack", "NUL", "1.0"], "pelfwu: NUL: the payload is empty")]:
            with self.subTest(args):
                status, stdout, stderr = self.run_tool(*args)
                self.assertEqual((status, stdout), (2, ""))
                self.assertTrue(stderr.startswith(message), stderr)
        self.assertEqual(sorted(os.listdir(self.d)), ["Ünïcode", "日本.bin"])

    def test_console_shows_names(self):
        """On a console (Wine's, in a pseudo-terminal) a name shows as
        written, not as UTF-8 bytes read in the console's code page."""
        self.run_tool("pack", "日本.bin", "1.2", "-o", "Ünïcode/日本.fwu")
        master, slave = pty.openpty()
        env = dict(self.env, LANG="C.UTF-8")
        process = subprocess.Popen([*self.tool, "info", "Ünïcode/日本.fwu"], cwd=self.d, env=env,
                                   stdin=slave, stdout=slave, stderr=slave,
                                   start_new_session=True)
        os.close(slave)
        shown = b""
        try:
            while True:
                ready, _, _ = select.select([master], [], [], 60)
                if not ready:
                    break
                try:
                    chunk = os.read(master, 4096)
                except OSError:  # the program ended and the terminal closed
                    break
                if not chunk:
                    break
                shown += chunk
        finally:
            os.close(master)
            self.assertEqual(process.wait(timeout=60), 0)
        # Wine's console draws with escape sequences between the letters.
        text = re.sub(rb"\x1b\[[0-9;?]*[A-Za-z]", b"", shown).decode("utf-8", "replace")
        self.assertIn("Ünïcode/日本.fwu", text)


class CommandLine(unittest.TestCase):
    def test_help_version_and_usage_errors(self):
        r = pelfwu("--help")
        self.assertEqual(r.returncode, 0)
        self.assertTrue(r.stdout.startswith("Usage: pelfwu pack"))
        r = pelfwu("--version")
        self.assertEqual(r.returncode, 0)
        # The version, then what this build asks of a file (the test build
        # has no maker's keys).
        self.assertRegex(r.stdout, r"^pelfwu \d+\.\d+\.\d+\n"
                                   r"maker's keys: none; unsigned update files are accepted\n$")
        for args in ([], ["frobnicate"], ["info"], ["check", "a", "b"], ["pack", "-q"],
                     ["info", "--", "a", "b"], ["pack", "p.bin", "1.0", "--", "-o", "x.fwu"]):
            r = pelfwu(*args)
            self.assertEqual(r.returncode, 2, args)
            self.assertEqual(r.stdout, "")
            self.assertIn("Usage:", r.stderr)

    def test_options_as_people_write_them(self):
        """--opt=value; a value that merely begins with "-" taken; an
        option's name where a value belongs refused (the value forgotten),
        unless given as --opt=NAME; an unknown option refused; --help for
        each command, on standard output."""
        cases = [
            # (arguments, status, text on standard error, the files made)
            (["pack", "p.bin", "1.0", "--output=eq.fwu"], 0, "", ["eq.fwu"]),
            (["pack", "p.bin", "1.0", "-o", "-dash.fwu"], 0, "", ["-dash.fwu"]),
            (["pack", "p.bin", "1.0", "--output=--force"], 0, "", ["--force"]),
            (["pack", "p.bin", "1.0", "-o", "a.fwu", "--output", "b.fwu"], 0, "", ["b.fwu"]),
            (["pack", "p.bin", "1.0", "-o", "--force"], 2,
             "pelfwu: -o needs a file name, not the option --force (for a file of that name "
             "write --output=--force)\n", []),
            (["pack", "p.bin", "1.0", "-o", "--erase-only=yes"], 2,
             "pelfwu: -o needs a file name, not the option --erase-only=yes", []),
            (["pack", "p.bin", "1.0", "--frobnicate"], 2, "pelfwu: unknown option --frobnicate\n",
             []),
            (["verify", "p.bin", "--key", "k.pem", "--force"], 2, "pelfwu: unknown option --force\n",
             []),
            (["sign", "p.bin", "--key", "--force"], 2,
             "pelfwu: --key needs a file name, not the option --force", []),
            (["info", "p.bin", "--key"], 2, "pelfwu: --key needs a file name\n", []),
        ]
        for command in ("pack", "info", "inspect", "check", "keygen", "sign", "verify"):
            cases.append(([command, "--help"], 0, "", []))
        for args, status, message, made in cases:
            with self.subTest(args):
                with tempfile.TemporaryDirectory() as d:
                    with open(os.path.join(d, "p.bin"), "wb") as f:
                        f.write(b"payload")
                    r = pelfwu(*args, cwd=d)
                    self.assertEqual(r.returncode, status, r.stderr)
                    self.assertEqual(entries(d), sorted(["p.bin", *made]))
                    if status == 0 and args[-1] == "--help":
                        self.assertEqual(r.stderr, "")
                        self.assertTrue(r.stdout.startswith(f"pelfwu {args[0]} "), r.stdout)
                        self.assertIn("--help", r.stdout)
                    else:
                        self.assertTrue(r.stderr.startswith(message), r.stderr)

    def test_double_dash_ends_the_options(self):
        """Names that begin with "-" after "--"; "-1.0" is a bad version,
        not an unknown option, wherever it stands."""
        with tempfile.TemporaryDirectory() as d:
            with open(os.path.join(d, "-p.bin"), "wb") as f:
                f.write(b"dash")
            r = pelfwu("pack", "-p.bin", "1.0", cwd=d)
            self.assertEqual((r.returncode, r.stderr.splitlines()[0]),
                             (2, "pelfwu: unknown option -p.bin"))
            r = pelfwu("pack", "-o", "-out.fwu", "--", "-p.bin", "1.0", cwd=d)
            self.assertEqual(r.returncode, 0, r.stderr)
            for command, status in (("check", 0), ("info", 0)):
                r = pelfwu(command, "--", "-out.fwu", cwd=d)
                self.assertEqual(r.returncode, status, r.stderr)
            self.assertIn("version:    1.0\n", r.stdout)
            for args in (["x.bin", "-1.0"], ["--", "-p.bin", "-1.0"], ["x.bin", "--", "-1.0"]):
                with self.subTest(args):
                    r = pelfwu("pack", *args, cwd=d)
                    self.assertEqual(r.returncode, 2)
                    self.assertTrue(r.stderr.startswith(
                        "pelfwu: version '-1.0' is not MAJOR.MINOR with each part from 0 to 255\n"),
                        r.stderr)
            self.assertEqual(entries(d), ["-out.fwu", "-p.bin"])


def openssl(*args, **kwargs):
    return subprocess.run(["openssl", *args], capture_output=True, timeout=60, **kwargs)


class Signatures(unittest.TestCase):
    """The maker's keys and signatures, both ways with OpenSSL: what pelfwu
    writes OpenSSL reads and checks, and the other way round."""

    def setUp(self):
        self.dir = tempfile.TemporaryDirectory()
        self.d = self.dir.name
        self.file = self.path("PelBoot_VQ.fwu")
        with open(self.file, "wb") as f:
            f.write(sealed(bytes(range(256)) * 7, 3, 1))

    def tearDown(self):
        self.dir.cleanup()

    def path(self, name):
        return os.path.join(self.d, name)

    def openssl_key(self, name):
        self.assertEqual(openssl("genpkey", "-algorithm", "ed25519", "-out", self.path(name)).returncode, 0)
        self.assertEqual(openssl("pkey", "-in", self.path(name), "-pubout",
                                 "-out", self.path(name + ".pub")).returncode, 0)
        return self.path(name), self.path(name + ".pub")

    def openssl_verifies(self, public, signature):
        return openssl("pkeyutl", "-verify", "-rawin", "-pubin", "-inkey", public, "-in", self.file,
                       "-sigfile", signature).returncode == 0

    def test_keygen_writes_what_openssl_reads(self):
        r = pelfwu("keygen", self.path("k.pem"), self.path("k.pub.pem"))
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertEqual(stat.S_IMODE(os.stat(self.path("k.pem")).st_mode), 0o600)
        derived = openssl("pkey", "-in", self.path("k.pem"), "-pubout")
        self.assertEqual(derived.returncode, 0, derived.stderr)
        with open(self.path("k.pub.pem"), "rb") as f:
            self.assertEqual(f.read(), derived.stdout)
        der = openssl("pkey", "-pubin", "-in", self.path("k.pub.pem"), "-outform", "DER").stdout
        self.assertEqual(r.stdout, "key " + hashlib.sha256(der).hexdigest() + "\n")
        # Two keys are never the same; a key is never replaced.
        self.assertEqual(pelfwu("keygen", self.path("k2.pem"), self.path("k2.pub.pem")).returncode, 0)
        self.assertNotEqual(open(self.path("k.pem")).read(), open(self.path("k2.pem")).read())
        before = open(self.path("k.pem")).read()
        r = pelfwu("keygen", self.path("k.pem"), self.path("k3.pub.pem"))
        self.assertEqual(r.returncode, 2)
        self.assertIn("never replaces a key", r.stderr)
        self.assertEqual(open(self.path("k.pem")).read(), before)
        self.assertFalse(os.path.exists(self.path("k3.pub.pem")))

    def test_sign_is_byte_for_byte_openssls(self):
        private, public = self.openssl_key("maker.pem")
        r = pelfwu("sign", self.file, "--key", private)
        self.assertEqual(r.returncode, 0, r.stderr)
        ours = open(self.file + ".sig", "rb").read()
        theirs = openssl("pkeyutl", "-sign", "-rawin", "-inkey", private, "-in", self.file).stdout
        self.assertEqual(len(ours), 64)
        self.assertEqual(ours, theirs)
        self.assertTrue(self.openssl_verifies(public, self.file + ".sig"))
        # An existing signature is replaced only with --force.
        self.assertEqual(pelfwu("sign", self.file, "--key", private).returncode, 2)
        self.assertEqual(pelfwu("sign", self.file, "--key", private, "--force").returncode, 0)

    def test_verify_takes_openssls_signature_and_refuses_others(self):
        private, public = self.openssl_key("maker.pem")
        other, other_public = self.openssl_key("other.pem")
        with open(self.file + ".sig", "wb") as f:
            f.write(openssl("pkeyutl", "-sign", "-rawin", "-inkey", private, "-in", self.file).stdout)
        good = open(self.file + ".sig", "rb").read()
        for key in (public, private):
            r = pelfwu("verify", self.file, "--key", key)
            self.assertEqual(r.returncode, 0, r.stderr)
            self.assertTrue(r.stdout.startswith("good: "), r.stdout)
        content = open(self.file, "rb").read()
        changed = bytearray(content[:-2])
        changed[5] ^= 1
        cases = [  # (what, signature bytes or None, file bytes, key, message)
            ("another key", good, content, other_public, "not the signature of"),
            ("no signature", None, content, public, "no signature there"),
            ("63 bytes", good[:63], content, public, "63 bytes, not a signature"),
            ("65 bytes", good + b"\0", content, public, "more than 64 bytes, not a signature"),
            ("one byte changed, CRC made right", good, sealed(changed[:-2], 3, 1), public,
             "not the signature of"),
        ]
        for what, signature, body, key, message in cases:
            with self.subTest(what):
                with open(self.file, "wb") as f:
                    f.write(body)
                if os.path.exists(self.file + ".sig"):
                    os.remove(self.file + ".sig")
                if signature is not None:
                    with open(self.file + ".sig", "wb") as f:
                        f.write(signature)
                r = pelfwu("verify", self.file, "--key", key)
                self.assertEqual(r.returncode, 1, r.stderr)
                self.assertIn(message, r.stderr)
                info = pelfwu("inspect", self.file, "--key", key)
                self.assertEqual(info.returncode, 1, info.stdout)
                self.assertIn("signature:  ", info.stdout)

    def test_inspect_says_what_lies_beside_the_file(self):
        private, public = self.openssl_key("maker.pem")
        r = pelfwu("info", self.file)
        self.assertEqual(r.returncode, 0)
        self.assertIn("signature:  none beside the file (" + self.file + ".sig)\n", r.stdout)
        self.assertEqual(pelfwu("sign", self.file, "--key", private).returncode, 0)
        r = pelfwu("inspect", self.file)
        self.assertEqual(r.returncode, 0)
        self.assertIn("(64 bytes; no maker's keys built into this pelfwu: give --key to check it)",
                      r.stdout)
        r = pelfwu("inspect", self.file, "--key", public)
        self.assertEqual(r.returncode, 0)
        self.assertRegex(r.stdout, r"signature:  .*, good: signed by the key [0-9a-f]{64} over these "
                                   r"1796 bytes\n")

    def signature_cases(self, private, other):
        """(what, file bytes, signature bytes or None) for a file: signed,
        unsigned, another key's signature, a signature of the file's earlier
        content (its CRC right), one of 63 bytes."""
        content = open(self.file, "rb").read()
        good = openssl("pkeyutl", "-sign", "-rawin", "-inkey", private, "-in", self.file).stdout
        foreign = openssl("pkeyutl", "-sign", "-rawin", "-inkey", other, "-in", self.file).stdout
        return [
            ("signed", content, good),
            ("no signature", content, None),
            ("another key's", content, foreign),
            ("stale: the file packed again since", sealed(content[:-4] + b"more", 3, 2), good),
            ("63 bytes", content, good[:63]),
        ]

    def put(self, content, signature):
        with open(self.file, "wb") as f:
            f.write(content)
        if os.path.exists(self.file + ".sig"):
            os.remove(self.file + ".sig")
        if signature is not None:
            with open(self.file + ".sig", "wb") as f:
                f.write(signature)

    def test_check_holds_the_signature_to_the_keys_given(self):
        """check --key: 0 only when the signature beside the file holds under
        one of the keys given (public or private); without --key this pelfwu,
        built without keys, asks for none, as its pelupdate does."""
        private, public = self.openssl_key("maker.pem")
        other, other_public = self.openssl_key("other.pem")
        for what, content, signature in self.signature_cases(private, other):
            for keys in ([public], [private], [other_public, public], [other_public], []):
                with self.subTest(what, keys=[os.path.basename(k) for k in keys]):
                    self.put(content, signature)
                    args = [a for k in keys for a in ("--key", k)]
                    r = pelfwu("check", self.file, *args)
                    holds_under = {"signed": {public, private}, "another key's": {other_public}}
                    expected = 0 if not keys or holds_under.get(what, set()) & set(keys) else 1
                    self.assertEqual((r.returncode, r.stdout, r.stderr), (expected, "", ""))
        # A key that cannot be read is an error, not a verdict.
        r = pelfwu("check", "--key", self.path("missing.pem"), "--", self.file)
        self.assertEqual(r.returncode, 2)
        self.assertIn("missing.pem: cannot be read", r.stderr)

    def test_sign_warns_when_others_may_read_the_key(self):
        """sign warns on its error stream, and still signs, when the private
        key's mode lets its group or everyone read it."""
        private, _ = self.openssl_key("maker.pem")
        cases = [(0o600, None), (0o400, None), (0o640, "its group may read it (mode 0640)"),
                 (0o604, "everyone else may read it (mode 0604)"),
                 (0o644, "its group and everyone else may read it (mode 0644)")]
        for mode, exposure in cases:
            with self.subTest(oct(mode)):
                os.chmod(private, mode)
                r = pelfwu("sign", self.file, "--key", private, "--force")
                self.assertEqual(r.returncode, 0, r.stderr)
                if exposure is None:
                    self.assertEqual(r.stderr, "")
                else:
                    self.assertEqual(r.stderr, f"pelfwu: warning: {private}: {exposure}; anyone who "
                                     "can read a private key can sign update files in its name: make "
                                     "it readable by its owner alone\n")
                self.assertTrue(self.openssl_verifies(private + ".pub", self.file + ".sig"))
                os.remove(self.file + ".sig")

    def test_refusals(self):
        private, public = self.openssl_key("maker.pem")
        rsa = self.path("rsa.pem")
        self.assertEqual(openssl("genpkey", "-algorithm", "rsa", "-pkeyopt", "rsa_keygen_bits:1024",
                                 "-out", rsa).returncode, 0)
        with open(self.path("bad.fwu"), "wb") as f:
            f.write(b"not an update file")
        cases = [  # (arguments, status, message)
            (["sign", self.file, "--key", public], 2, "a public key cannot sign"),
            (["sign", self.file, "--key", rsa], 2, "not an Ed25519 one"),
            (["sign", self.file, "--key", self.file], 2, "not a PEM key"),
            (["sign", self.path("bad.fwu"), "--key", private], 1, "pelupdate would not accept it"),
            (["sign", self.file], 2, "Usage:"),
            (["verify", self.file], 2, "Usage:"),
            (["keygen", self.path("only.pem")], 2, "Usage:"),
        ]
        for args, status, message in cases:
            with self.subTest(args):
                r = pelfwu(*args)
                self.assertEqual(r.returncode, status, r.stderr)
                self.assertIn(message, r.stderr)
        self.assertFalse(os.path.exists(self.path("bad.fwu.sig")))
        self.assertFalse(os.path.exists(self.file + ".sig"))


class NoHardLinks(unittest.TestCase):
    """Where hard links fail (FAT, exFAT: link() says EPERM), a new file is
    still never put in the place of one that appeared while it was written:
    the kernel's rename without replacing, and where that is missing too (a
    network or FUSE file system), the content written into a file created
    exclusively. The preloaded library makes link() fail so, having made
    the file "meanwhile" under the new name when asked (PEL_PLANT)."""
    library = None

    def setUp(self):
        if not self.library:
            self.skipTest("no library given that takes hard links away (--no-hard-links)")
        self.dir = tempfile.TemporaryDirectory()
        self.d = self.dir.name
        with open(os.path.join(self.d, "p.bin"), "wb") as f:
            f.write(b"payload")

    def tearDown(self):
        self.dir.cleanup()

    def run_without_links(self, args, plant=None, no_rename=False):
        """pelfwu's run; and what the library refused, one line a call."""
        log = self.dir.name + "-refused"
        if os.path.exists(log):
            os.remove(log)
        env = dict(os.environ, LD_PRELOAD=self.library, PEL_SHIM_LOG=log,
                   # A sanitizer build's runtime must otherwise come first.
                   ASAN_OPTIONS=os.environ.get("ASAN_OPTIONS", "") + ":verify_asan_link_order=0")
        if plant is not None:
            env["PEL_PLANT"] = plant
        if no_rename:
            env["PEL_NO_RENAMEAT2"] = "1"
        r = subprocess.run([PELFWU, *args], cwd=self.d, env=env, capture_output=True, text=True,
                           timeout=60)
        refused = []
        if os.path.exists(log):
            with open(log) as f:
                refused = sorted(set(f.read().split()))
            os.remove(log)
        return r, refused

    def test_nothing_made_meanwhile_is_replaced(self):
        for no_rename in (False, True):
            for command, args, target, message in [
                    ("keygen", ["keygen", "k.pem", "k.pub.pem"], "k.pem",
                     "pelfwu: k.pem: appeared while the key was written; left as it is\n"),
                    ("pack", ["pack", "p.bin", "1.0", "-o", "new.fwu"], "new.fwu",
                     "pelfwu: new.fwu: appeared while it was written; left as it is\n")]:
                with self.subTest(command, no_rename=no_rename):
                    r, refused = self.run_without_links(args, plant="made meanwhile\n",
                                                        no_rename=no_rename)
                    self.assertEqual((r.returncode, r.stderr), (2, message))
                    self.assertEqual(refused, ["link", "renameat2"] if no_rename else ["link"])
                    with open(os.path.join(self.d, target)) as f:
                        self.assertEqual(f.read(), "made meanwhile\n")
                    # No temporary file is left, nor the public key.
                    self.assertEqual(entries(self.d), sorted(["p.bin", target]))
                    os.remove(os.path.join(self.d, target))

    def test_new_files_are_made_all_the_same(self):
        """Nothing in the way: the files are made as where there are links,
        the private key owner-only, the update file as the umask leaves it."""
        for no_rename in (False, True):
            with self.subTest(no_rename=no_rename):
                r, refused = self.run_without_links(["keygen", "k.pem", "k.pub.pem"],
                                                    no_rename=no_rename)
                self.assertEqual(r.returncode, 0, r.stderr)
                self.assertEqual(refused, ["link", "renameat2"] if no_rename else ["link"])
                self.assertEqual(stat.S_IMODE(os.stat(os.path.join(self.d, "k.pem")).st_mode), 0o600)
                derived = openssl("pkey", "-in", os.path.join(self.d, "k.pem"), "-pubout")
                with open(os.path.join(self.d, "k.pub.pem"), "rb") as f:
                    self.assertEqual(f.read(), derived.stdout)
                r, refused = self.run_without_links(["pack", "p.bin", "1.0", "-o", "new.fwu"],
                                                    no_rename=no_rename)
                self.assertEqual(r.returncode, 0, r.stderr)
                self.assertEqual(refused, ["link", "renameat2"] if no_rename else ["link"])
                with open(os.path.join(self.d, "new.fwu"), "rb") as f:
                    self.assertEqual(f.read(), sealed(b"payload", 1, 0))
                self.assertEqual(entries(self.d), ["k.pem", "k.pub.pem", "new.fwu", "p.bin"])
                for name in ("k.pem", "k.pub.pem", "new.fwu"):
                    os.remove(os.path.join(self.d, name))


# The private halves of the keys pelfwu_test_keys is built with: RFC 8032's
# TEST 2 and TEST 3 (tests/doubles/test_maker_keys.cpp), as PKCS #8 PEM.
BUILT_IN_SEEDS = ("4ccd089b28ff96da9db6c346ec114e0f5b8a319f35aba624da8cf6ed4fb8a6fb",
                  "c5aa8df43f9f837bedb7442f31dcb7b166d38535076f094b85ce3a2e0b4458f7")


def private_pem(seed_hex):
    der = bytes.fromhex("302e020100300506032b657004220420" + seed_hex)
    return ("-----BEGIN PRIVATE KEY-----\n" + binascii.b2a_base64(der).decode() +
            "-----END PRIVATE KEY-----\n")


class KeyedPelfwu(unittest.TestCase):
    """pelfwu built with the maker's keys judges a file as pelupdate of the
    same build does: check asks for the signature beside it, signed by one of
    the built-in keys, and info says whether it holds."""
    keyed = None

    tearDown = Signatures.tearDown
    path = Signatures.path
    openssl_key = Signatures.openssl_key
    signature_cases = Signatures.signature_cases
    put = Signatures.put

    def setUp(self):
        if not self.keyed:
            self.skipTest("no pelfwu built with the tests' keys given (--keyed)")
        Signatures.setUp(self)
        self.built_in = []
        for i, seed in enumerate(BUILT_IN_SEEDS):
            path = self.path(f"built-in-{i}.pem")
            with open(path, "w") as f:
                f.write(private_pem(seed))
            os.chmod(path, 0o600)
            der = openssl("pkey", "-in", path, "-pubout", "-outform", "DER").stdout
            self.built_in.append((path, hashlib.sha256(der).hexdigest()))

    def tool(self, *args):
        return subprocess.run([self.keyed, *args], capture_output=True, text=True, timeout=60)

    def test_check_asks_for_a_signature_by_a_built_in_key(self):
        (first, _), (second, _) = self.built_in
        stranger, stranger_public = self.openssl_key("stranger.pem")
        cases = self.signature_cases(first, stranger)
        content = cases[0][1]
        cases.append(("signed by the second built-in key", content,
                      openssl("pkeyutl", "-sign", "-rawin", "-inkey", second, "-in", self.file).stdout))
        accepted = ("signed", "signed by the second built-in key")
        for what, body, signature in cases:
            with self.subTest(what):
                self.put(body, signature)
                r = self.tool("check", self.file)
                self.assertEqual((r.returncode, r.stdout, r.stderr), (0 if what in accepted else 1, "", ""))
                # --key asks for more, never for less: a key of the build's as
                # well passes what the build passes; another key fails it.
                r = self.tool("check", self.file, "--key", first, "--key", second)
                self.assertEqual(r.returncode, 0 if what in accepted else 1)
                self.assertEqual(self.tool("check", self.file, "--key", stranger_public).returncode, 1)
        # Signed by a key this build does not hold, and checked with it: the
        # build's pelupdate would refuse it, and so does check.
        self.put(content, openssl("pkeyutl", "-sign", "-rawin", "-inkey", stranger, "-in",
                                  self.file).stdout)
        self.assertEqual(self.tool("check", self.file, "--key", stranger_public).returncode, 1)

    def test_info_says_whether_the_built_in_keys_hold(self):
        (first, fingerprint), _ = self.built_in
        stranger, _ = self.openssl_key("stranger.pem")
        cases = self.signature_cases(first, stranger)
        sig = self.file + ".sig"
        refuses = ": pelupdate built with this pelfwu's keys refuses the file\n"
        said = {
            "signed": f"signature:  {sig}, good: signed by the built-in key {fingerprint} over these "
                      f"1796 bytes\n",
            "no signature": f"signature:  none beside the file ({sig}){refuses}",
            "another key's": f"signature:  {sig}, BAD: signed by none of the 2 keys built into this "
                             f"pelfwu over these 1796 bytes\n",
            "stale: the file packed again since": f"signature:  {sig}, BAD: signed by none of the 2 "
                                                  f"keys built into this pelfwu over these 1800 bytes\n",
            "63 bytes": f"signature:  {sig}, 63 bytes: not a signature (64 bytes){refuses}",
        }
        for what, body, signature in cases:
            with self.subTest(what):
                self.put(body, signature)
                r = self.tool("info", self.file)
                self.assertEqual(r.returncode, 0 if what == "signed" else 1, r.stdout)
                self.assertIn(said[what], r.stdout)
                self.assertIn("accepted:   yes\n" if what == "signed" else
                              "accepted:   no, not signed by a key built into this pelfwu (see "
                              "signature)\n", r.stdout)

    def test_help_names_the_built_in_keys(self):
        for command in ("check", "info"):
            r = self.tool(command, "--help")
            self.assertEqual(r.returncode, 0)
            self.assertIn("The maker's keys this pelfwu was built with: 2 keys (SHA-256 of each "
                          "public key's DER form):\n" +
                          "".join(f"  {fingerprint}\n" for _, fingerprint in self.built_in), r.stdout)
        r = pelfwu("check", "--help")
        self.assertIn("The maker's keys this pelfwu was built with: none: like pelupdate built "
                      "without keys, it asks for no signature\n", r.stdout)


if __name__ == "__main__":
    parser = argparse.ArgumentParser()
    parser.add_argument("pelfwu")
    parser.add_argument("pelupdate")
    parser.add_argument("--windows", metavar="PELFWU_EXE")
    parser.add_argument("--keyed", metavar="PELFWU", help="pelfwu built with the tests' keys")
    parser.add_argument("--no-hard-links", metavar="LIBRARY",
                        help="the preloaded library that takes hard links away")
    args, rest = parser.parse_known_args()
    KeyedPelfwu.keyed = os.path.abspath(args.keyed) if args.keyed else None
    NoHardLinks.library = os.path.abspath(args.no_hard_links) if args.no_hard_links else None
    PELFWU, PELUPDATE = os.path.abspath(args.pelfwu), os.path.abspath(args.pelupdate)
    PELFWU_EXE = os.path.abspath(args.windows) if args.windows else None
    result = unittest.main(argv=[sys.argv[0], "-v", *rest], exit=False).result
    # A filter that matched nothing is no pass.
    sys.exit(0 if result.wasSuccessful() and result.testsRun else 1)
