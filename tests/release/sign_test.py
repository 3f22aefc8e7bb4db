#!/usr/bin/env python3
"""Signed releases: scripts/release.sh --sign with a throwaway self-signed
code-signing certificate, made here with openssl, over the build folders of a
release already made without it (so nothing is compiled again). Every .exe in
every Windows archive must carry a valid Authenticode signature by that
certificate and be, apart from the signature, the unsigned release's program;
everything else must be the unsigned release's bytes; SHA256SUMS must match
the signed archives; the signed pelupdate.exe must still run a complete update
under Wine. A wrong password must stop the release before anything is built;
a key store without a password signs without one.

Usage: sign_test.py --release-script PATH --build DIR --unsigned DIST --out DIR
"""
import argparse
import hashlib
import os
import shutil
import struct
import subprocess
import sys
import tempfile
import time
import unittest
import zipfile

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(os.path.dirname(HERE))
sys.path.insert(0, os.path.join(ROOT, "tests", "support"))
sys.path.insert(0, os.path.join(ROOT, "packaging"))
import e2e_harness  # noqa: E402
import release_test  # noqa: E402
import targets  # noqa: E402
from pe_file import SECURITY_DIRECTORY, PeFile  # noqa: E402

ARGS = None
PASSWORD_VARIABLE = "PELUPDATE_SIGN_PASSWORD"
# Spaces and shell characters: the password must reach the signer untouched.
PASSWORD = "throwaway pass $HOME 'q' \"w\" ;x"
WORK = None  # certificate, key store and signed release


def run_release(*extra, password=PASSWORD, store="signer.p12", out=None):
    """password None: the variable is not set at all."""
    env = dict(os.environ)
    env.pop(PASSWORD_VARIABLE, None)
    if password is not None:
        env[PASSWORD_VARIABLE] = password
    return subprocess.run(["bash", ARGS.release_script, "--build", ARGS.build, "--out", out or ARGS.out,
                           "--sign", os.path.join(WORK, store), *extra],
                          env=env, stdin=subprocess.DEVNULL, capture_output=True, text=True,
                          timeout=900)


def setUpModule():
    global WORK
    WORK = tempfile.mkdtemp(prefix="pel-sign-")
    env = dict(os.environ, **{PASSWORD_VARIABLE: PASSWORD})
    subprocess.run(["openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "2",
                    "-subj", "/CN=pelupdate throwaway test signer",
                    "-addext", "extendedKeyUsage=codeSigning",
                    "-keyout", os.path.join(WORK, "key.pem"), "-out", os.path.join(WORK, "cert.pem")],
                   check=True, capture_output=True)
    subprocess.run(["openssl", "pkcs12", "-export", "-inkey", os.path.join(WORK, "key.pem"),
                    "-in", os.path.join(WORK, "cert.pem"), "-out", os.path.join(WORK, "signer.p12"),
                    "-passout", "env:" + PASSWORD_VARIABLE], env=env, check=True, capture_output=True)
    subprocess.run(["openssl", "pkcs12", "-export", "-inkey", os.path.join(WORK, "key.pem"),
                    "-in", os.path.join(WORK, "cert.pem"), "-out", os.path.join(WORK, "no-password.p12"),
                    "-passout", "pass:"], check=True, capture_output=True)
    shutil.rmtree(ARGS.out, ignore_errors=True)
    release = run_release()
    if release.returncode != 0:
        raise RuntimeError(f"release.sh --sign failed:\n{release.stdout}\n{release.stderr}")
    if PASSWORD in release.stdout + release.stderr:
        raise RuntimeError("release.sh --sign printed the password")
    e2e_harness.Windows.start_prefix()


def tearDownModule():
    e2e_harness.Windows.stop_prefix()
    shutil.rmtree(WORK, ignore_errors=True)


def fingerprint(pem):
    return subprocess.run(["openssl", "x509", "-noout", "-fingerprint", "-sha256"], input=pem,
                          capture_output=True, check=True).stdout


def windows_archives(dist):
    """The Windows targets' archives in `dist` (other zips may be there too)."""
    names = {targets.archive_name(t, release_test.project_version()) for t in release_test.WINDOWS_TARGETS}
    return sorted(n for n in os.listdir(dist) if n in names)


def without_signature(exe):
    """The program's bytes with what signing changes blanked: the header's
    checksum and certificate-table entry, and the table itself at the end."""
    pe = PeFile(data=exe)
    data = bytearray(exe)
    table, size = pe.directories[SECURITY_DIRECTORY]
    struct.pack_into("<I", data, pe.checksum_at, 0)
    struct.pack_into("<II", data, pe.directories_at + 8 * SECURITY_DIRECTORY, 0, 0)
    if size:
        del data[table:table + size]
    return bytes(data).rstrip(b"\0")


class SignedArchives(unittest.TestCase):
    def test_every_exe_signed_by_the_certificate_and_otherwise_unchanged(self):
        names = windows_archives(ARGS.out)
        self.assertEqual(names, windows_archives(ARGS.unsigned))
        self.assertEqual(len(names), len(release_test.WINDOWS_TARGETS))  # every one signed
        with open(os.path.join(WORK, "cert.pem"), "rb") as f:
            ours = fingerprint(f.read())
        for name in names:
            with zipfile.ZipFile(os.path.join(ARGS.out, name)) as signed, \
                    zipfile.ZipFile(os.path.join(ARGS.unsigned, name)) as unsigned:
                self.assertEqual(signed.namelist(), unsigned.namelist(), name)
                exes = [m for m in signed.namelist() if m.lower().endswith(".exe")]
                self.assertEqual(sorted(exes), ["pelfwu.exe", "pelstation.exe", "pelupdate.exe"], name)
                for member in signed.namelist():
                    with self.subTest(archive=name, member=member):
                        data = signed.read(member)
                        if member not in exes:
                            self.assertEqual(data, unsigned.read(member))
                            continue
                        self.check_signature(data, ours)
                        self.assertEqual(without_signature(data), without_signature(unsigned.read(member)))

    def check_signature(self, data, ours):
        folder = tempfile.mkdtemp(prefix="pel-verify-", dir=WORK)
        exe = os.path.join(folder, "program.exe")
        with open(exe, "wb") as f:
            f.write(data)
        verify = subprocess.run(["osslsigncode", "verify", "-CAfile", os.path.join(WORK, "cert.pem"),
                                 "-in", exe], capture_output=True, text=True)
        self.assertEqual(verify.returncode, 0, verify.stdout + verify.stderr)
        self.assertIn("Signature verification: ok", verify.stdout)
        self.assertIn("Number of verified signatures: 1", verify.stdout)
        signature = os.path.join(folder, "signature.der")
        subprocess.run(["osslsigncode", "extract-signature", "-in", exe, "-out", signature],
                       check=True, capture_output=True)
        signer = subprocess.run(["openssl", "pkcs7", "-inform", "DER", "-in", signature, "-print_certs"],
                                capture_output=True, check=True).stdout
        self.assertEqual(fingerprint(signer), ours)

    def test_unsigned_programs_fail_the_same_check(self):
        # The verification above can fail: the unsigned release's programs do.
        with zipfile.ZipFile(os.path.join(ARGS.unsigned, windows_archives(ARGS.unsigned)[0])) as z:
            exe = os.path.join(WORK, "unsigned.exe")
            with open(exe, "wb") as f:
                f.write(z.read("pelupdate.exe"))
        verify = subprocess.run(["osslsigncode", "verify", "-CAfile", os.path.join(WORK, "cert.pem"),
                                 "-in", exe], capture_output=True, text=True)
        self.assertNotEqual(verify.returncode, 0)

    def test_other_archives_and_checksums(self):
        with open(os.path.join(ARGS.out, "SHA256SUMS")) as f:
            lines = f.read().splitlines()
        with open(os.path.join(ARGS.unsigned, "SHA256SUMS")) as f:
            unsigned = dict(reversed(line.split("  ")) for line in f.read().splitlines())
        names = []
        for line in lines:
            digest, name = line.split("  ")
            names.append(name)
            with open(os.path.join(ARGS.out, name), "rb") as f:
                self.assertEqual(hashlib.sha256(f.read()).hexdigest(), digest, name)
            if name not in windows_archives(ARGS.out):
                self.assertEqual(digest, unsigned[name], name)
            else:
                self.assertNotEqual(digest, unsigned[name], name)
        self.assertEqual(names, list(unsigned))
        self.assertEqual(sorted(os.listdir(ARGS.out)), sorted(names + ["SHA256SUMS"]))


class SignedUnderWine(unittest.TestCase):
    """The signed pelupdate.exe runs a complete update, as the unsigned one."""

    def test_complete_update(self):
        for target in release_test.WINDOWS_TARGETS:
            with self.subTest(target.name):
                reason = release_test.wine_runs(target)
                if reason:
                    self.skipTest(reason)
                build = release_test.ShippedWindows(target)
                r = e2e_harness.run(build, "erase_ms 100\n")
                self.assertEqual(r.out, (e2e_harness.VERSIONS + "Y \n" + e2e_harness.PROGRESS +
                                         "FirmWare update OK.").replace("\n", "\r\n"))
                self.assertEqual(r.flash[:len(e2e_harness.PAYLOAD)], e2e_harness.PAYLOAD)
                self.assertEqual(r.status, 0)


class KeyStoreWithoutPassword(unittest.TestCase):
    def test_signs_without_one(self):
        # Set empty or not set at all, the variable is not needed; a password
        # given for such a file is wrong.
        with open(os.path.join(WORK, "cert.pem"), "rb") as f:
            ours = fingerprint(f.read())
        checker = SignedArchives("test_every_exe_signed_by_the_certificate_and_otherwise_unchanged")
        for password in (None, ""):
            with self.subTest(password=password):
                out = os.path.join(WORK, "no-password-dist")
                shutil.rmtree(out, ignore_errors=True)
                release = run_release(password=password, store="no-password.p12", out=out)
                self.assertEqual(release.returncode, 0, release.stdout + release.stderr)
                names = windows_archives(out)
                self.assertEqual(names, windows_archives(ARGS.unsigned))
                for name in names:
                    with zipfile.ZipFile(os.path.join(out, name)) as z:
                        for exe in ("pelupdate.exe", "pelfwu.exe"):
                            checker.check_signature(z.read(exe), ours)
        release = run_release(password="a password", store="no-password.p12",
                              out=os.path.join(WORK, "no-password-dist"))
        self.assertNotEqual(release.returncode, 0)
        self.assertNotIn("== release build", release.stdout)


class WrongPassword(unittest.TestCase):
    def test_stops_before_building(self):
        before = {n: os.path.getmtime(os.path.join(ARGS.out, n)) for n in os.listdir(ARGS.out)}
        start = time.monotonic()
        release = run_release(password="not the password")
        self.assertNotEqual(release.returncode, 0)
        self.assertLess(time.monotonic() - start, 30)
        self.assertNotIn("== release build", release.stdout)
        self.assertIn("signer.p12", release.stderr)
        self.assertEqual({n: os.path.getmtime(os.path.join(ARGS.out, n)) for n in os.listdir(ARGS.out)},
                         before)


if __name__ == "__main__":
    parser = argparse.ArgumentParser()
    for name in ("--release-script", "--build", "--unsigned", "--out"):
        parser.add_argument(name, required=True)
    ARGS, rest = parser.parse_known_args()
    for key in ("release_script", "build", "unsigned", "out"):
        setattr(ARGS, key, os.path.abspath(getattr(ARGS, key)))
    # The machinery of the release tests, pointed at the signed archives; the
    # update files are packed by the shipped pelfwu.
    release_test.ARGS = argparse.Namespace(dist=ARGS.out, build=ARGS.build)
    unpacked = tempfile.mkdtemp(prefix="pel-sign-pelfwu-")
    e2e_harness.ARGS = argparse.Namespace(pelfwu=os.path.join(release_test.unpack(
        release_test.archive(f"{release_test.NATIVE.name}.tar.gz").replace(ARGS.out, ARGS.unsigned),
        os.path.join(unpacked, "u")), "pelfwu"))
    try:
        result = unittest.main(argv=[sys.argv[0], "-v", *rest], exit=False).result
    finally:
        shutil.rmtree(unpacked, ignore_errors=True)
    # A filter that matched nothing is no pass.
    sys.exit(0 if result.wasSuccessful() and result.testsRun else 1)
