#!/usr/bin/env python3
"""The maker's keys as a build takes them: configure with PEL_MAKER_KEYS, and
packaging/maker_keys.py, which it runs.

Only an empty PEL_MAKER_KEYS builds without keys. Any other value is a list of
key files, and configure stops naming the first entry that is not a usable
Ed25519 public key: the values CMake itself reads as false (OFF, 0, N, a
failed find_file's NAME-NOTFOUND), a missing file, an empty entry, a private
key, another algorithm's key, a point off the curve or of small order, a key
given twice. A configure that takes keys shows their number and fingerprints
(SHA-256 of the DER form, as OpenSSL computes it); one without says so.

Usage: maker_keys_test.py --source ROOT --zig-home DIR [unittest arguments]
"""
import argparse
import base64
import hashlib
import os
import shutil
import subprocess
import sys
import tempfile
import unittest

ARGS = None
SPKI_PREFIX = bytes.fromhex("302a300506032b6570032100")


def pem_of_point(raw):
    """A PEM public key holding `raw` as its Ed25519 point, whatever it is."""
    der = SPKI_PREFIX + raw
    return "-----BEGIN PUBLIC KEY-----\n" + base64.b64encode(der).decode() + "\n-----END PUBLIC KEY-----\n"


def fingerprint(public_pem):
    der = subprocess.run(["openssl", "pkey", "-pubin", "-in", public_pem, "-outform", "DER"],
                         capture_output=True, check=True).stdout
    return hashlib.sha256(der).hexdigest()


class Keys:
    folder = None

    @classmethod
    def make(cls):
        cls.folder = tempfile.mkdtemp(prefix="pel-maker-keys-")
        for name in ("a", "b"):
            subprocess.run(["openssl", "genpkey", "-algorithm", "ed25519", "-out", cls.path(f"{name}.pem")],
                           check=True, capture_output=True)
            subprocess.run(["openssl", "pkey", "-in", cls.path(f"{name}.pem"), "-pubout", "-out",
                            cls.path(f"{name}.pub.pem")], check=True, capture_output=True)
        x25519 = subprocess.run(["openssl", "genpkey", "-algorithm", "x25519"], check=True,
                                capture_output=True).stdout
        with open(cls.path("x25519.pub.pem"), "wb") as f:
            f.write(subprocess.run(["openssl", "pkey", "-pubout"], input=x25519, check=True,
                                   capture_output=True).stdout)
        # y = 2 has no x on the curve; y = 1 is the identity; y = p - 1 is the
        # point of order 2; y = p is y = 0 written non-canonically.
        points = {
            "off-curve": bytes([2]) + bytes(31),
            "identity": bytes([1]) + bytes(31),
            "order-2": bytes.fromhex("ec" + "ff" * 30 + "7f"),
            "non-canonical": bytes.fromhex("ed" + "ff" * 30 + "7f"),
        }
        for name, raw in points.items():
            with open(cls.path(f"{name}.pub.pem"), "w") as f:
                f.write(pem_of_point(raw))
        # OpenSSL takes each of them as an Ed25519 key: only the point is wrong.
        for name in points:
            r = subprocess.run(["openssl", "pkey", "-pubin", "-in", cls.path(f"{name}.pub.pem"), "-noout"],
                               capture_output=True)
            assert r.returncode == 0, f"OpenSSL does not read {name}.pub.pem: {r.stderr}"

    @classmethod
    def path(cls, name):
        return os.path.join(cls.folder, name)


def configure(build, value):
    env = dict(os.environ, PEL_ZIG_HOME=ARGS.zig_home)
    return subprocess.run(["cmake", "-S", ARGS.source, "-B", build, "-G", "Ninja",
                           "-DPEL_BUILD_TESTS=OFF", f"-DPEL_MAKER_KEYS={value}"],
                          capture_output=True, text=True, env=env, timeout=300)


class Configure(unittest.TestCase):
    """One build folder, configured again for each value, as a maker's would
    be between two releases."""

    @classmethod
    def setUpClass(cls):
        cls.build = tempfile.mkdtemp(prefix="pel-maker-keys-build-")

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.build, ignore_errors=True)

    def test_refused_entries(self):
        a = Keys.path("a.pub.pem")
        missing = Keys.path("missing.pub.pem")
        # (what, PEL_MAKER_KEYS, the entry the refusal names, why)
        cases = [
            ("OFF", "OFF", "OFF", "cannot be read"),
            ("0", "0", "0", "cannot be read"),
            ("N", "N", "N", "cannot be read"),
            ("a failed find_file after a good key", f"{a};b-NOTFOUND", "b-NOTFOUND", "cannot be read"),
            ("a missing file", missing, missing, "cannot be read"),
            ("an empty entry", f"{a};;{Keys.path('b.pub.pem')}", "entry 2 of 3", "is empty"),
            ("a private key", Keys.path("a.pem"), Keys.path("a.pem"), "private key"),
            ("an X25519 key", Keys.path("x25519.pub.pem"), Keys.path("x25519.pub.pem"),
             "not an Ed25519 public key"),
            ("a point off the curve", Keys.path("off-curve.pub.pem"), Keys.path("off-curve.pub.pem"),
             "not a point on the curve"),
            ("the identity", Keys.path("identity.pub.pem"), Keys.path("identity.pub.pem"),
             "small order"),
            ("a point of order 2", Keys.path("order-2.pub.pem"), Keys.path("order-2.pub.pem"),
             "small order"),
            ("a non-canonical encoding", Keys.path("non-canonical.pub.pem"),
             Keys.path("non-canonical.pub.pem"), "not a canonical encoding"),
            ("a key given twice", f"{a};{a}", a, "the same key"),
        ]
        for what, value, named, why in cases:
            with self.subTest(what):
                r = configure(self.build, value)
                self.assertNotEqual(r.returncode, 0, f"configure took {value!r}:\n{r.stdout}")
                # CMake folds long messages: compared without its line breaks.
                said = " ".join(r.stderr.split())
                self.assertIn("PEL_MAKER_KEYS", said)
                self.assertIn(named, said)
                self.assertIn(why, said)

    def test_keys_taken_are_shown(self):
        value = f"{Keys.path('a.pub.pem')};{Keys.path('b.pub.pem')}"
        r = configure(self.build, value)
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertIn("PEL_MAKER_KEYS: 2 maker's keys", r.stdout)
        for name in ("a.pub.pem", "b.pub.pem"):
            self.assertIn(f"  {fingerprint(Keys.path(name))}  {Keys.path(name)}\n", r.stdout)
        with open(os.path.join(self.build, "maker_keys.cpp")) as f:
            self.assertIn("MAKER_KEY_COUNT = 2;", f.read())
        # Then none, as asked for by an empty value.
        r = configure(self.build, "")
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertIn("PEL_MAKER_KEYS: none: the programs accept unsigned update files", r.stdout)
        with open(os.path.join(self.build, "maker_keys.cpp")) as f:
            self.assertIn("MAKER_KEY_COUNT = 0;", f.read())


class Script(unittest.TestCase):
    """maker_keys.py on its own: no key at all is refused, never a table of
    none."""

    def run_script(self, *args):
        env = dict(os.environ, PEL_ZIG_HOME=ARGS.zig_home)
        return subprocess.run([sys.executable, os.path.join(ARGS.source, "packaging", "maker_keys.py"),
                               *args], capture_output=True, text=True, env=env, timeout=300)

    def test_no_key_is_refused(self):
        out = Keys.path("keys.cpp")
        for mode in (["--source", out], ["--list"]):
            with self.subTest(mode[0]):
                r = self.run_script(*mode)
                self.assertNotEqual(r.returncode, 0, r.stdout)
                self.assertIn("no key given", r.stderr)
                self.assertFalse(os.path.exists(out))

    def test_list_gives_openssl_fingerprints(self):
        r = self.run_script("--list", Keys.path("a.pub.pem"), Keys.path("b.pub.pem"))
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertIn(f"{fingerprint(Keys.path('a.pub.pem'))} a.pub.pem\n", r.stdout)
        self.assertIn(f"{fingerprint(Keys.path('b.pub.pem'))} b.pub.pem\n", r.stdout)

    def test_list_refuses_a_point_off_the_curve(self):
        r = self.run_script("--list", Keys.path("a.pub.pem"), Keys.path("off-curve.pub.pem"))
        self.assertEqual(r.returncode, 2, r.stdout)
        self.assertIn("off-curve.pub.pem: not a usable Ed25519 public key", r.stderr)


def setUpModule():
    Keys.make()


def tearDownModule():
    shutil.rmtree(Keys.folder, ignore_errors=True)


if __name__ == "__main__":
    parser = argparse.ArgumentParser()
    parser.add_argument("--source", required=True)
    parser.add_argument("--zig-home", required=True)
    ARGS, rest = parser.parse_known_args()
    ARGS.source = os.path.abspath(ARGS.source)
    result = unittest.main(argv=[sys.argv[0], "-v", *rest], exit=False).result
    sys.exit(0 if result.wasSuccessful() and result.testsRun else 1)
