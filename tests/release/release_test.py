#!/usr/bin/env python3
"""The release archives as shipped: each is unpacked into a fresh folder and
what is inside runs unchanged, against the simulated adapter library (the
Windows programs under Wine with FTD2XX.DLL placed beside them, the Linux ones
with libftd2xx.so on the loader's path). The runs, in a pseudo-terminal with
keys typed, are the end-to-end tests' own. Beside the runs: the archives'
layout and line ends, the manifest and version resource read back from both
.exe, the libraries and C library versions the Linux programs need, and that
no program carries a maker's key. The
targets are those of packaging/targets.txt: every archive is read, and those
tested "host" are run here (the others in the test command's QEMU steps).

Usage: release_test.py --dist DIR --build DIR --sim-native DIR --pelfwu-debian EXE
                       --console-key EXE
  --build: the release's build folders' parent; a Windows target's simulated
  FTD2XX.DLL is its sim/FTD2XX.DLL.
"""
import argparse
import hashlib
import os
import re
import shutil
import subprocess
import sys
import tarfile
import tempfile
import unittest
import xml.etree.ElementTree as ET
import zipfile

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(os.path.dirname(HERE))
sys.path.insert(0, os.path.join(ROOT, "tests", "e2e"))
sys.path.insert(0, os.path.join(ROOT, "tests", "support"))
sys.path.insert(0, os.path.join(ROOT, "packaging"))
sys.path.insert(0, os.path.join(ROOT, "tests", "tools"))
import e2e_harness  # noqa: E402
import e2e_test  # noqa: E402
import targets  # noqa: E402
import pelstation_test  # noqa: E402
import parallel_cases  # noqa: E402
from pe_file import RT_MANIFEST, RT_VERSION, PeFile, version_info  # noqa: E402
from elf_needs import ElfFile, newest_glibc  # noqa: E402

ARGS = None
# The docs of the release's version ship with its programs, for a bench
# without a network; the Linux archives also carry the manual pages made from
# the reference pages.
DOCS_MEMBERS = ["CHANGELOG.md"] + sorted(
    os.path.relpath(os.path.join(d, f), ROOT) for d, _, files in os.walk(os.path.join(ROOT, "docs"))
    for f in files if f.endswith(".md"))
MAN_MEMBERS = ["man/pelboot-gateway.5", "man/pelfwu.1", "man/pelstation.1", "man/pelupdate.1"]
WINDOWS_MEMBERS = ["pelupdate.exe", "pelfwu.exe", "pelstation.exe", "README.txt"] + DOCS_MEMBERS
# The supported-OS entries from Windows 7 to 10 (which also stands for 11).
SUPPORTED_OS = {"{35138b9a-5d96-4fbd-8e2d-a2440225f93a}", "{4a2f28e3-53b9-4441-ba9c-d69d4a4a6e38}",
                "{1f676c76-80e1-4239-95bb-83d0f6d0da78}", "{8e0f7a12-bfb3-4fe8-b9a5-48fd50a15a9a}"}
# What the Linux programs may need: parts of the C library, which every
# distribution has.
LINUX_LIBRARIES = {"libc.so.6", "libdl.so.2", "libm.so.6", "libpthread.so.0"}
LINUX_TARGETS = [t for t in targets.targets() if not targets.windows(t)]
WINDOWS_TARGETS = [t for t in targets.targets() if targets.windows(t)]
# The Linux target whose programs run here.
(NATIVE,) = [t for t in LINUX_TARGETS if "host" in t.tested]
NON_ASCII = "Prüfstand Ω 測試"
# The oldest C library the Linux programs start with, as README.txt states it:
# that of RHEL/CentOS 7, Ubuntu 18.04 and Debian 10.
GLIBC_FLOOR = (2, 17)
# The gateway's files in the Linux archives, as in the repository's gateway/.
GATEWAY_MEMBERS = {"README.txt": 0o644, "pelboot-fwu": 0o755, "mender-inventory-pelboot": 0o755,
                   "gateway.conf": 0o644, "make-mender-artifact": 0o755, "make-swu": 0o755,
                   "sw-description.in": 0o644}
D2XX_ARGUMENT_BYTES = {"FT_Open": 8, "FT_Close": 4, "FT_ResetDevice": 4, "FT_SetBaudRate": 8,
                       "FT_SetDataCharacteristics": 16, "FT_SetFlowControl": 16, "FT_SetChars": 20,
                       "FT_SetTimeouts": 12, "FT_Purge": 8, "FT_SetLatencyTimer": 8, "FT_Read": 16,
                       "FT_Write": 16,
                       # Choosing among adapters (pelstation).
                       "FT_OpenEx": 12, "FT_CreateDeviceInfoList": 4, "FT_GetDeviceInfoDetail": 32}


def project_version():
    with open(os.path.join(ROOT, "CMakeLists.txt")) as f:
        return re.search(r"project\(pelupdate VERSION ([0-9.]+)", f.read()).group(1)


def archive(kind):
    return os.path.join(ARGS.dist, f"pelupdate-{project_version()}-{kind}")


def unpack(path, folder):
    """Unpacks an archive into `folder` and returns the folder that holds the
    programs (the tarball's one top folder)."""
    os.makedirs(folder)
    if path.endswith(".zip"):
        with zipfile.ZipFile(path) as z:
            z.extractall(folder)
        return folder
    with tarfile.open(path) as t:
        t.extractall(folder)
    (top,) = os.listdir(folder)
    return os.path.join(folder, top)


class ShippedLinux(e2e_harness.Native):
    """pelupdate from the tarball, with the simulated libftd2xx.so on the
    loader's path, or an empty folder there for a missing library."""
    name = NATIVE.name

    def prepare(self, folder, library=True):
        self.app = unpack(archive(f"{NATIVE.name}.tar.gz"), os.path.join(folder, "unpacked"))
        self.libdir = ARGS.sim_native if library else os.path.join(folder, "nolib")
        os.makedirs(os.path.join(folder, "nolib"), exist_ok=True)

    def command(self, folder):
        return [os.path.join(self.app, "pelupdate")]


class ShippedWindows(e2e_harness.Windows):
    """pelupdate.exe from a zip, under Wine, the simulated FTD2XX.DLL beside it."""

    def __init__(self, target, app_folder="app"):
        self.name = target.name
        self.target = target
        self.app_folder = app_folder

    def dll(self):
        """The simulated library of the target's own build."""
        return os.path.join(ARGS.build, self.name, "sim", "FTD2XX.DLL")

    def prepare(self, folder, library=True):
        app = unpack(archive(f"{self.name}.zip"), os.path.join(folder, self.app_folder))
        if library:
            shutil.copy(self.dll(), os.path.join(app, "FTD2XX.DLL"))

    def command(self, folder):
        return ["wine", os.path.join(folder, self.app_folder, "pelupdate.exe")]


class Runs:
    """A complete update and a missing adapter library, as in the end-to-end
    tests; mixed into one TestCase per archive."""

    build = None
    expect_output = e2e_test.Scenarios.expect_output
    expect_closed_then_paused = e2e_test.Scenarios.expect_closed_then_paused
    expect_flash = e2e_test.Scenarios.expect_flash
    test_complete_update = e2e_test.Scenarios.test_complete_update
    test_no_adapter_library = e2e_test.Scenarios.test_no_adapter_library


class ShippedLinuxInterruptions(e2e_test.NativeInterruptions):
    """Every stop, signal and closed terminal of the end-to-end tests, on the
    shipped Linux program (built by another compiler than the tests' own)."""
    build = ShippedLinux()


class ShippedWindowsInterruptions(e2e_test.WindowsInterruptions):
    """Ctrl+C as an event and as a key record, and the console given back to
    the shell, on the shipped x64 program under Wine (the module's prefix)."""
    build = ShippedWindows(next(t for t in WINDOWS_TARGETS if t.name == "windows-x64"))

    @classmethod
    def setUpClass(cls):
        pass

    @classmethod
    def tearDownClass(cls):
        pass


class NonAsciiFolders:
    """The program in a folder with a non-ASCII name, started in another one:
    the update file's own name is fixed, the path to it is not."""

    def test_non_ascii_folders(self):
        base = tempfile.mkdtemp(prefix=NON_ASCII + " ")
        saved = tempfile.tempdir
        tempfile.tempdir = base  # the run's folder, which holds the update file
        build = ShippedWindows(self.build.target, app_folder="Programme ä 程序")
        try:
            r = e2e_harness.run(build, "erase_ms 100\n")
        finally:
            tempfile.tempdir = saved
            shutil.rmtree(base, ignore_errors=True)
        self.expect_output(r, e2e_harness.VERSIONS + "Y \n" + e2e_harness.PROGRESS + "FirmWare update OK.")
        self.expect_flash(r)


class LinuxArchives(unittest.TestCase):
    """Both Linux archives as read: layout, owner, and what the programs need
    of the system, for any machine type."""

    def test_layout_and_owner(self):
        version = project_version()
        for kind in (t.name for t in LINUX_TARGETS):
            with self.subTest(kind):
                top = f"pelupdate-{version}-{kind}"
                with tarfile.open(archive(f"{kind}.tar.gz")) as t:
                    members = t.getmembers()
                    self.assertEqual([m.name for m in members],
                                     [top, f"{top}/pelupdate", f"{top}/pelfwu", f"{top}/pelstation",
                                      f"{top}/README.txt"]
                                     + [f"{top}/gateway/{name}" for name in GATEWAY_MEMBERS]
                                     + [f"{top}/{name}" for name in MAN_MEMBERS + DOCS_MEMBERS])
                    self.assertEqual([oct(m.mode) for m in members],
                                     ["0o755", "0o755", "0o755", "0o755", "0o644"]
                                     + [oct(mode) for mode in GATEWAY_MEMBERS.values()]
                                     + ["0o644"] * len(MAN_MEMBERS + DOCS_MEMBERS))
                    for name in DOCS_MEMBERS:
                        with open(os.path.join(ROOT, name), "rb") as f:
                            self.assertEqual(t.extractfile(f"{top}/{name}").read(), f.read(), name)
                    for name in GATEWAY_MEMBERS:
                        shipped = t.extractfile(f"{top}/gateway/{name}").read()
                        with open(os.path.join(ROOT, "gateway", name), "rb") as f:
                            source = f.read()
                        if name.endswith(".txt"):
                            source = source.replace(b"@VERSION@", version.encode())
                        self.assertEqual(shipped, source, f"gateway/{name}")
                    self.assertEqual({(m.uid, m.gid) for m in members}, {(0, 0)})
                    self.assertEqual(len({m.mtime for m in members}), 1)
                    if os.environ.get("SOURCE_DATE_EPOCH"):
                        self.assertEqual(members[0].mtime, int(os.environ["SOURCE_DATE_EPOCH"]))
                    readme = t.extractfile(f"{top}/README.txt").read()
                self.assertNotIn(b"\r", readme)
                self.assertIn(f"pelupdate {version}".encode(), readme)
                self.assertIn(b"2.17", readme)
                # Every target is named, so each reader finds theirs.
                for target in targets.targets():
                    self.assertIn(target.name.encode(), readme)
                self.assertLessEqual(readme.count(b"\n"), 160)

    def test_machine_libraries_and_c_library_versions(self):
        """No program needs a library beyond the C library's parts, nor a C
        library symbol version newer than the floor: read from the files, as
        the dynamic loader of an older distribution would judge them."""
        folder = tempfile.mkdtemp(prefix="pel-release-")
        try:
            for t in LINUX_TARGETS:
                kind, machine = t.name, t.machine
                app = unpack(archive(f"{kind}.tar.gz"), os.path.join(folder, kind))
                for program in ("pelupdate", "pelfwu", "pelstation"):
                    with self.subTest(kind=kind, program=program):
                        path = os.path.join(app, program)
                        elf = ElfFile(path)
                        self.assertEqual(elf.machine, machine)
                        needed = set(elf.needed_libraries())
                        self.assertLessEqual(needed, LINUX_LIBRARIES)
                        self.assertIn("libc.so.6", needed)
                        self.assertLessEqual(set(elf.version_needs()), LINUX_LIBRARIES)
                        self.assertLessEqual(newest_glibc(path), GLIBC_FLOOR)
        finally:
            shutil.rmtree(folder, ignore_errors=True)

    def test_floor_check_sees_a_newer_need(self):
        """The check itself: this machine's own C library build of pelfwu
        (Debian 12) needs more than the floor, and the reader says so."""
        newest = newest_glibc(ARGS.pelfwu_debian)
        self.assertGreater(newest, GLIBC_FLOOR)


class LinuxArchive(Runs, unittest.TestCase):
    """The Linux programs of this machine's kind as shipped, run here."""
    build = ShippedLinux()

    def test_version(self):
        folder = tempfile.mkdtemp(prefix="pel-release-")
        try:
            app = unpack(archive(f"{NATIVE.name}.tar.gz"), os.path.join(folder, "unpacked"))
            out = subprocess.run([os.path.join(app, "pelfwu"), "--version"], capture_output=True,
                                 text=True, check=True).stdout
            # The version, then that this release takes unsigned files.
            self.assertEqual(out, f"pelfwu {project_version()}\n"
                                  "maker's keys: none; unsigned update files are accepted\n")
        finally:
            shutil.rmtree(folder, ignore_errors=True)


class ShippedStation(unittest.TestCase):
    """pelstation as shipped, the x86-64 Linux program and the x64 .exe under
    Wine: the batch of three in which one device stops answering."""

    def test_batch(self):
        folder = tempfile.mkdtemp(prefix="pel-release-")
        try:
            linux = unpack(archive("linux-x86_64.tar.gz"), os.path.join(folder, "linux"))
            windows = unpack(archive("windows-x64.zip"), os.path.join(folder, "windows"))
            pelstation_test.ARGS = argparse.Namespace(
                pelfwu=e2e_harness.ARGS.pelfwu, native=[os.path.join(linux, "pelstation"), ARGS.sim_native],
                windows=[os.path.join(windows, "pelstation.exe"),
                         os.path.join(ARGS.build, "windows-x64", "sim", "FTD2XX.DLL")])
            pelstation_test.Windows.prefix = ShippedWindows.prefix
            for case in (pelstation_test.NativeBatch, pelstation_test.WindowsBatch):
                with self.subTest(case.__name__):
                    result = unittest.TestResult()
                    case("test_batch_of_three_one_device_stops_answering").run(result)
                    self.assertEqual(result.testsRun, 1)
                    self.assertTrue(result.wasSuccessful(), result.failures + result.errors)
        finally:
            shutil.rmtree(folder, ignore_errors=True)


def setUpModule():
    ShippedWindows.start_prefix()


def tearDownModule():
    ShippedWindows.stop_prefix()


def wine_runs(target):
    """Why this machine's Wine cannot run the target's .exe, or None."""
    if "host" not in target.tested:
        return f"{target.name} is not run on this machine (packaging/targets.txt)"
    if target.arch != "i386":
        return None
    if subprocess.run([sys.executable, os.path.join(HERE, "i386_probe.py")]).returncode != 0:
        return "this machine runs no 32-bit x86 programs, so no 32-bit Wine"
    if not os.path.exists("/usr/lib/wine/wine"):
        return "no 32-bit Wine (wine32:i386) installed"
    return None


class WindowsArchiveContents:
    """What every Windows archive promises, read from the archive."""
    target = None

    def test_layout_and_line_ends(self):
        with zipfile.ZipFile(archive(f"{self.target.name}.zip")) as z:
            self.assertEqual(z.namelist(), WINDOWS_MEMBERS)
            self.assertEqual(len({i.date_time for i in z.infolist()}), 1)
            readme = z.read("README.txt")
        self.assertEqual(readme.count(b"\n"), readme.count(b"\r\n"))
        self.assertGreater(readme.count(b"\r\n"), 20)
        self.assertIn(f"pelupdate {project_version()}".encode(), readme)

    def test_executables_as_promised(self):
        version = project_version()
        numbers = tuple(int(n) for n in version.split(".")) + (0,)
        folder = tempfile.mkdtemp(prefix="pel-release-")
        try:
            app = unpack(archive(f"{self.target.name}.zip"), os.path.join(folder, "app"))
            for program in ("pelupdate", "pelfwu", "pelstation"):
                with self.subTest(program):
                    pe = PeFile(os.path.join(app, program + ".exe"))
                    self.assertEqual(pe.machine, self.target.machine)
                    self.assertEqual(pe.time_stamp, 0)
                    self.assertNotIn("ftd2xx.dll", [n.lower() for n in pe.imports()])
                    (manifest,) = pe.resources(RT_MANIFEST)
                    check_manifest(self, ET.fromstring(manifest))
                    (block,) = pe.resources(RT_VERSION)
                    fixed, strings = version_info(block)
                    self.assertEqual(fixed, numbers[:4])
                    self.assertEqual(strings["FileVersion"], version)
                    self.assertEqual(strings["ProductVersion"], version)
                    self.assertEqual(strings["ProductName"], "pelupdate")
                    self.assertEqual(strings["OriginalFilename"], program + ".exe")
                    self.assertTrue(strings["FileDescription"])
                    # Which files it writes, where the file's properties show it.
                    self.assertEqual(strings["Comments"],
                                     "Accepts unsigned update files: built without the maker's keys")
                    self.assertNotIn("signed", strings["FileDescription"])
        finally:
            shutil.rmtree(folder, ignore_errors=True)


class WindowsArchive(Runs, WindowsArchiveContents):
    """The programs tested "host", also run under this machine's Wine."""

    @classmethod
    def setUpClass(cls):
        cls.build = ShippedWindows(cls.target)

    def setUp(self):
        reason = wine_runs(self.target)
        if reason and self._testMethodName in ("test_complete_update", "test_no_adapter_library",
                                               "test_non_ascii_folders"):
            self.skipTest(reason)


def check_manifest(test, root):
    ns = {"v1": "urn:schemas-microsoft-com:asm.v1", "v3": "urn:schemas-microsoft-com:asm.v3",
          "c": "urn:schemas-microsoft-com:compatibility.v1",
          "ws": "http://schemas.microsoft.com/SMI/2019/WindowsSettings"}
    level = root.find("v3:trustInfo/v3:security/v3:requestedPrivileges/v3:requestedExecutionLevel", ns)
    test.assertEqual(level.get("level"), "asInvoker")
    test.assertEqual(level.get("uiAccess"), "false")
    supported = {e.get("Id") for e in root.findall("c:compatibility/c:application/c:supportedOS", ns)}
    test.assertEqual(supported, SUPPORTED_OS)
    code_page = root.find("v3:application/v3:windowsSettings/ws:activeCodePage", ns)
    test.assertEqual(code_page.text, "UTF-8")


class StdcallCalls:
    """For 32-bit x86 Windows targets."""

    def test_d2xx_calls_use_the_libraries_convention(self):
        """On 32-bit Windows the D2XX functions are __stdcall: the callee pops
        its arguments, so after each call through a loaded entry point the
        caller moves its stack pointer back down (`sub $N,%esp`); a cdecl
        declaration has no such step and corrupts the stack at the first call.
        Read from the 32-bit build's forwarding code itself, since the runs
        that would crash need a 32-bit Wine."""
        objects = [os.path.join(d, f) for d, _, files in os.walk(os.path.join(ARGS.build, self.target.name))
                   for f in files if f == "d2xx_library.cpp.obj"]
        self.assertEqual(len(objects), 1, objects)
        listing = subprocess.run(["i686-w64-mingw32-objdump", "-d", "--no-show-raw-insn", objects[0]],
                                 capture_output=True, text=True, check=True).stdout
        lines = [line.split("\t", 1)[-1].strip() for line in listing.splitlines() if ":\t" in line]
        popped = sorted(int(m.group(1), 16) for call, after in zip(lines, lines[1:])
                        if call.startswith("call") and "*" in call
                        for m in [re.fullmatch(r"sub\s+\$0x([0-9a-f]+),%esp", after)] if m)
        # One call through each entry point, and each pops 4 bytes an argument.
        self.assertEqual(popped, sorted(D2XX_ARGUMENT_BYTES.values()))



X86_PE_MACHINE = 0x14C


def windows_archive_class(target):
    """The test case of one Windows target: read, and run under this
    machine's Wine when it is tested "host"; the D2XX convention of 32-bit
    x86 read from its objects."""
    bases = (NonAsciiFolders, WindowsArchive) if "host" in target.tested else (WindowsArchiveContents,)
    if target.machine == X86_PE_MACHINE:
        bases = (StdcallCalls,) + bases
    name = "Archive_" + re.sub(r"\W", "_", target.name)
    return type(name, bases + (unittest.TestCase,), {"target": target, "__doc__": target.name})


for _target in WINDOWS_TARGETS:
    _case = windows_archive_class(_target)
    globals()[_case.__name__] = _case


class KeysCarried(unittest.TestCase):
    """The release without keys, read back by packaging/keys_carried.py (as
    release.sh does): every program and the page's module found to carry no
    key, and those that run here saying so; the same archives beside a
    MAKER-KEYS.txt that lists a key are refused, program by program."""

    def carried(self, dist):
        return subprocess.run([sys.executable, os.path.join(ROOT, "packaging", "keys_carried.py"), dist],
                              capture_output=True, text=True, timeout=600)

    def test_no_key_in_any_program(self):
        r = self.carried(ARGS.dist)
        self.assertEqual(r.returncode, 0, r.stdout + r.stderr)
        lines = [line for line in r.stdout.splitlines() if not line.startswith("== ")]
        # Three programs an archive, and the page's module.
        self.assertEqual(len(lines), 3 * len(targets.targets()) + 1, r.stdout)
        for line in lines:
            self.assertRegex(line, r": no key \((bytes|bytes, and asked)\)$")
        self.assertIn(f"pelupdate-{project_version()}-web.zip: pelupdate.wasm: no key (bytes, and asked)",
                      lines)
        self.assertIn(f"{targets.archive_name(NATIVE, project_version())}: pelstation: no key "
                      "(bytes, and asked)", lines)

    def test_a_listed_key_not_carried_is_refused(self):
        folder = tempfile.mkdtemp(prefix="pel-release-keys-")
        try:
            for name in os.listdir(ARGS.dist):
                if name.startswith("pelupdate-"):
                    os.symlink(os.path.join(ARGS.dist, name), os.path.join(folder, name))
            key = subprocess.run(["openssl", "genpkey", "-algorithm", "ed25519"], capture_output=True,
                                 check=True).stdout
            der = subprocess.run(["openssl", "pkey", "-pubout", "-outform", "DER"], input=key,
                                 capture_output=True, check=True).stdout
            listed = hashlib.sha256(der).hexdigest()
            with open(os.path.join(folder, "MAKER-KEYS.txt"), "w") as f:
                f.write(f"These programs write only ...\n\n{listed} maker.pub.pem\n")
            r = self.carried(folder)
            self.assertEqual(r.returncode, 1, r.stdout)
            lines = [line for line in r.stdout.splitlines() if not line.startswith("== ")]
            self.assertEqual(len(lines), 3 * len(targets.targets()) + 1, r.stdout)
            for line in lines:
                self.assertIn(f": does not carry {listed}", line)
            self.assertIn("pelupdate.wasm: does not carry " + listed + "; says it carries none", r.stdout)
        finally:
            shutil.rmtree(folder, ignore_errors=True)


class Checksums(unittest.TestCase):
    def test_sha256sums_name_every_archive(self):
        with open(os.path.join(ARGS.dist, "SHA256SUMS")) as f:
            lines = f.read().splitlines()
        names = []
        for line in lines:
            digest, name = line.split("  ")
            with open(os.path.join(ARGS.dist, name), "rb") as f:
                self.assertEqual(hashlib.sha256(f.read()).hexdigest(), digest, name)
            names.append(name)
        # Every target's archive, then the page for the browser.
        version = project_version()
        self.assertEqual(names, [targets.archive_name(t, version) for t in targets.targets()]
                         + [f"pelupdate-{version}-web.zip"])


if __name__ == "__main__":
    parser = argparse.ArgumentParser()
    parser.add_argument("--dist", required=True)
    parser.add_argument("--build", required=True, help="the release's build folders' parent")
    parser.add_argument("--sim-native", required=True)
    parser.add_argument("--pelfwu-debian", required=True,
                        help="pelfwu built with this machine's compiler and C library")
    parser.add_argument("--console-key", required=True,
                        help="the x64 Windows build's tests/windows/console_key.exe")
    ARGS, rest = parser.parse_known_args()
    for key in ("dist", "build", "sim_native", "pelfwu_debian", "console_key"):
        setattr(ARGS, key, os.path.abspath(getattr(ARGS, key)))
    # The end-to-end machinery packs its update files with pelfwu: the shipped one.
    unpacked = tempfile.mkdtemp(prefix="pel-release-pelfwu-")
    e2e_harness.ARGS = argparse.Namespace(
        pelfwu=os.path.join(unpack(archive(f"{NATIVE.name}.tar.gz"), os.path.join(unpacked, "u")), "pelfwu"),
        console_key=ARGS.console_key)
    loader = unittest.TestLoader()
    module = sys.modules[__name__]
    suite = loader.loadTestsFromNames(rest, module) if rest else loader.loadTestsFromModule(module)
    # The cases side by side; the workers are this script with its options.
    worker_argv = [sys.argv[0], "--dist", ARGS.dist, "--build", ARGS.build, "--sim-native", ARGS.sim_native,
                   "--pelfwu-debian", ARGS.pelfwu_debian, "--console-key", ARGS.console_key]
    try:
        passed = parallel_cases.run(suite, module, worker_argv)
    finally:
        shutil.rmtree(unpacked, ignore_errors=True)
    sys.exit(0 if passed else 1)
