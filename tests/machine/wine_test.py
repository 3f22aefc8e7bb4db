#!/usr/bin/env python3
"""A Windows pelupdate.exe from its archive, as shipped, under Debian's Wine
of the same architecture in a QEMU machine (TCG), against the simulated
FTD2XX.DLL of that architecture placed beside it: a complete update and a
missing library. Two machines are described:

  i386   the 32-bit .exe under Wine's 32-bit side, in an x86-64 machine
         whose kernel's IA-32 emulation is on (hosts that run no 32-bit x86
         programs cannot start 32-bit Wine themselves);
  arm64  the native ARM64 .exe under Debian's arm64 Wine, in an aarch64
         machine, as on Windows on Arm.

The machine is a description of the one machine harness (machine_test.py):
Wine and its C library, unpacked from Debian's packages of the
architecture (apt-get download, dpkg-deb -x, never installed on the host),
are shared with it read-only over 9p and are the root Wine runs in
(init/wine.sh), and each run's folder is shared writable, so the host reads
the program's output, the library's call transcript and the flash back from
its own files. Keys come through a terminal that is the program's
controlling terminal. Packages are fetched once into a cache.

Which machine runs a target's program follows from its architecture in
packaging/targets.txt; machines.py boots it.
"""
import argparse
import contextlib
import glob
import os
import re
import shutil
import subprocess
import sys
import tempfile
import time
import zipfile

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "support"))
sys.path.insert(0, os.path.join(HERE, "..", "..", "packaging"))
from cache import (cache_home, fetch_packages, host_debian_arch, in_apt_lists, is_ready,  # noqa: E402
                   locked, mark_ready)
from arches import machine_of  # noqa: E402
from e2e_harness import PAYLOAD, PROGRESS, VERSIONS  # noqa: E402
from machine_test import MachineTest, update_file  # noqa: E402
import targets  # noqa: E402


class WineMachine:
    """What differs between the two: the processor, the Wine packages and
    their loader, the archive."""

    def __init__(self, packages, loader, server, winearch, options, cache):
        self.packages = packages  # the first one's version names the cache folder
        self.loader = loader
        self.server = server
        self.winearch = winearch
        self.options = options
        self.cache = cache  # its folder's name in the user's cache

    def default_cache(self):
        return os.path.join(cache_home(), self.cache)

    def environment(self):
        """Wine's whole environment, the same wherever it runs (init/wine.sh
        has it from /etc/wine, prefix_here from here): a prefix made on this
        machine must be the one the machine would make. No value needs
        quoting: the shells take it as words."""
        return " ".join(["PATH=/bin", "HOME=/tmp/home", "WINEPREFIX=/tmp/home/wine", "WINEDEBUG=-all",
                         "WINEDLLOVERRIDES=mscoree,mshtml=", f"WINEARCH={self.winearch}"])


WINES = {  # by the Debian architecture of the Windows program
    # 32-bit Wine for console programs: its loader, server and DLLs, the C
    # library, and the zlib that Wine's user32 imports. -cpu qemu64: with
    # "max", TCG faults Wine's 32-bit iret. One processor: with two, a busy
    # host made the Wine prefix take four times as long (137 s against 36 s).
    "i386": WineMachine(["libwine:i386", "wine32:i386", "libc6:i386", "libgcc-s1:i386", "libz-mingw-w64"],
                        "/usr/lib/wine/wine", "/usr/lib/wine/wineserver32", "win32",
                        ["-cpu", "qemu64", "-smp", "1"], "pelupdate-wine32"),
    # arm64 Wine: its DLLs are ELF builtins, its ntdll unwinds with libunwind.
    "arm64": WineMachine(["libwine:arm64", "wine64:arm64", "libc6:arm64", "libgcc-s1:arm64",
                          "libunwind8:arm64", "liblzma5:arm64"],
                         "/usr/lib/wine/wine64", "/usr/lib/wine/wineserver64", "win64",
                         ["-smp", "1"], "pelupdate-wine-arm64"),
}


def log(text):
    print(text, flush=True)


def apt_version(package):
    r = subprocess.run(["apt-cache", "policy", package], capture_output=True, text=True)
    m = re.search(r"Candidate: (\S+)", r.stdout)
    return None if m is None or m.group(1) == "(none)" else m.group(1)


def wine_lists(package):
    """The version of `package` apt offers (its architecture added to apt's
    lists if need be), or None."""
    return in_apt_lists(lambda: apt_version(package), package.split(":")[1])


def fetch_wine(wine, cache):
    """A folder whose root/ is the unpacked Wine tree."""
    version = wine_lists(wine.packages[0])
    if version is None:
        ready = sorted(glob.glob(os.path.join(cache, "*", "ready")))
        if not ready:
            sys.exit(f"cannot find the package {wine.packages[0]}, and no Wine is cached")
        return os.path.dirname(ready[-1])
    folder = os.path.join(cache, f"wine-{version.replace('~', '_')}")
    with locked(cache):
        if not is_ready(folder, ""):
            unpack_wine(wine, cache, version, folder)
        if not os.path.exists(os.path.join(folder, "prefix.tar")) and runs_here(wine):
            prefix_here(wine, folder)
    return folder


def runs_here(wine):
    """Whether this machine runs the Wine tree's programs itself: its own
    architecture, or 32-bit x86 where its kernel runs such programs."""
    arch, host = next(a for a in WINES if WINES[a] is wine), host_debian_arch()
    if arch == host:
        return True
    return arch == "i386" and host == "amd64" and subprocess.run(
        [sys.executable, os.path.join(HERE, "..", "release", "i386_probe.py")]).returncode == 0


def prefix_here(wine, folder):
    """The Wine prefix made on this machine rather than under TCG, where
    wineboot takes a minute or two: the same Wine tree, in the same root as
    the machine's (init/wine.sh: the tree's usr and lib, busybox, a tmpfs),
    with the same environment and host name, packed the same way. In
    namespaces of its own (a user namespace too where this is not root).
    Where that cannot be done, the machine makes the prefix as before."""
    start = time.monotonic()
    script = r"""
set -e
printf '(none)' >/proc/sys/kernel/hostname
root=$(mktemp -d)
mount -t tmpfs wine "$root"
mkdir -p "$root/usr" "$root/lib" "$root/bin" "$root/dev" "$root/proc" "$root/tmp/home"
for d in usr lib; do mount --rbind -o ro "$TREE/$d" "$root/$d"; done
cp /bin/busybox "$root/bin/busybox"
for c in sh env; do ln -s busybox "$root/bin/$c"; done
mount --rbind /dev "$root/dev"
mount -t proc proc "$root/proc"
chroot "$root" /bin/env -i $WINEENV /bin/sh -c "$LOADER wineboot --init 2>/tmp/wineboot.err && $SERVER -w" ||
  { cat "$root/tmp/wineboot.err" >&2; exit 1; }
tar -cf "$OUT" -C "$root/tmp/home" wine
"""
    user = [] if os.geteuid() == 0 else ["--map-root-user"]
    out = os.path.join(folder, "prefix.tar.new")
    env = dict(os.environ, TREE=os.path.join(folder, "root"), LOADER=wine.loader, SERVER=wine.server,
               WINEENV=wine.environment(), OUT=out)
    r = subprocess.run(["unshare", "--mount", "--uts", "--pid", "--fork", "--mount-proc"] + user
                       + ["bash", "-c", script], env=env, capture_output=True, text=True)
    if r.returncode != 0 or not os.path.exists(out):
        log(f"the Wine prefix could not be made on this machine, the machine makes it: {r.stderr[-2000:]}")
        if os.path.exists(out):
            os.remove(out)
        return
    os.replace(out, os.path.join(folder, "prefix.tar"))
    log(f"Wine prefix made on this machine (and cached) in {time.monotonic() - start:.1f} s")


def unpack_wine(wine, cache, version, folder):
    log(f"fetching Wine {version} ({wine.winearch}) into {folder}")
    shutil.rmtree(folder, ignore_errors=True)
    root = os.path.join(folder, "root")
    os.makedirs(root)
    fetch_packages(cache, wine.packages, lambda deb: root).cleanup()
    if wine.winearch == "win32":
        # What libwine's installation script does: the mingw zlib, marked
        # as one of Wine's own DLLs, among them.
        with open(os.path.join(root, "usr/i686-w64-mingw32/lib/zlib1.dll"), "rb") as f:
            dll = f.read()
        with open(os.path.join(root, "usr/lib/i386-linux-gnu/wine/i386-windows/zlib1.dll"), "wb") as f:
            f.write(dll[:64] + b"Wine builtin DLL" + bytes(16) + dll[96:])
    mark_ready(folder, "")


class UnderWine(MachineTest):
    """The Windows program of TARGET (a row of packaging/targets.txt tested
    "wine-vm"); a subclass for each such target (wine_descriptions)."""

    TARGET = None
    PREFIX = "pel-wine-"
    KEEP_VARIABLE = "PEL_WINEVM_KEEP"
    INIT = "wine.sh"
    PELUPDATE = False
    MEMORY = 2048

    @classmethod
    def wine(cls):
        target = targets.target(cls.TARGET)
        if target.arch not in WINES:
            raise AssertionError(f"no Wine machine for {target.name}'s architecture {target.arch}")
        return WINES[target.arch]

    @classmethod
    def fetch(cls):
        fetch_wine(cls.wine(), cls.wine().default_cache())

    @classmethod
    def machine_files(cls):
        """Wine, fetched into its cache, is shared rather than packed: only
        its names go into the initramfs. Made before the machine, gone with
        the test: the runs' folder."""
        args = MachineTest.ARGS
        wine = cls.wine()
        cls.cached = fetch_wine(wine, getattr(args, "wine_cache", None) or wine.default_cache())
        cls.host_work = tempfile.mkdtemp(prefix=cls.PREFIX + "host-")
        cls.work = os.path.join(cls.host_work, "work")
        os.makedirs(cls.work)
        names = os.path.join(cls.host_work, "wine")
        with open(names, "w") as f:
            f.write(f"LOADER={wine.loader}\nSERVER={wine.server}\nWINEENV='{wine.environment()}'\n")
        return (), [(names, "/etc/wine")]

    @classmethod
    def shares(cls):
        return [("wine", os.path.join(cls.cached, "root"), True), ("winework", cls.work, False)]

    @classmethod
    def setUpClass(cls):
        args = MachineTest.ARGS
        target = targets.target(cls.TARGET)
        archives = glob.glob(os.path.join(args.dist, f"pelupdate-*-{target.name}.{target.archive}"))
        if len(archives) != 1:
            raise AssertionError(f"not one {target.name} archive in {args.dist}: {archives}")
        cls.archive = archives[0]
        cls.sim = os.path.join(args.build, target.name, "sim", "FTD2XX.DLL")
        super().setUpClass()
        try:
            start = time.monotonic()
            # One maker at a time: a machine that needs the prefix while it
            # is being made ahead (make_prefixes_ahead) waits for it.
            with locked(cls.cached):
                if time.monotonic() - start > 1:
                    log(f"waited {time.monotonic() - start:.1f} s for the Wine prefix being made ahead")
                cls.prefix_in_machine(600, beside_others=True)
        except BaseException:
            cls.tearDownClass()
            raise

    @classmethod
    def prefix_in_machine(cls, timeout, beside_others):
        """The Wine prefix made once for each Wine in the cache, then
        unpacked in each boot: on this machine where it runs the tree's
        programs (fetch_wine), else in the machine, where wineboot takes a
        minute or two under TCG. It is Wine's alone: the program under test
        has not run when it is packed. The caller holds the Wine's lock."""
        start = time.monotonic()
        prefix = os.path.join(cls.cached, "prefix.tar")
        cached = os.path.exists(prefix)
        if cached:
            shutil.copy(prefix, os.path.join(cls.work, "prefix.tar"))
        # wineboot yields to the machine beside: under TCG it would take the
        # processor that machine's programs need to keep the pace.
        with cls.vm.yielding() if beside_others else contextlib.nullcontext():
            status, out = cls.guest.run("prefix", timeout=timeout)
        if status != 0:
            err = ""
            if os.path.exists(os.path.join(cls.work, "wineboot.err")):
                with open(os.path.join(cls.work, "wineboot.err"), errors="replace") as f:
                    err = f.read()[-3000:]
            raise AssertionError(f"no Wine prefix (status {status}): {out}{err}")
        if cached:
            log(f"Wine prefix unpacked from the cache in {time.monotonic() - start:.1f} s")
        else:
            shutil.copy(os.path.join(cls.work, "prefix.tar"), prefix + ".new")
            os.replace(prefix + ".new", prefix)
            log(f"Wine prefix made (and cached) in {time.monotonic() - start:.1f} s")

    @classmethod
    def tearDownClass(cls):
        if MachineTest.shared is not None:
            cls.guest.run(f"inwine '{cls.wine().server} -k'; true")
        super().tearDownClass()
        shutil.rmtree(cls.host_work, ignore_errors=True)

    def run_case(self, name, library, keys):
        """pelupdate.exe, unpacked from the archive, in a fresh folder with
        the update file; `keys` typed once the program has started."""
        folder = os.path.join(self.work, name)
        with zipfile.ZipFile(self.archive) as z:
            z.extractall(os.path.join(folder, "app"))
        if library:
            shutil.copy(self.sim, os.path.join(folder, "app", "FTD2XX.DLL"))
        with open(os.path.join(folder, "PelBoot_VQ.fwu"), "wb") as f:
            f.write(update_file(PAYLOAD, 2, 0))
        with open(os.path.join(folder, "scenario.txt"), "w") as f:
            f.write("erase_ms 300\nprogram_ms 5\n")
        transcript = os.path.join(folder, "scenario.txt.log")
        start = time.monotonic()
        since = self.guest.start(f"wine_run {name}")
        if keys:
            # Wine keeps keys typed ahead; the program has started once the
            # library has logged its first call.
            end = time.monotonic() + 120
            while not (os.path.exists(transcript) and os.path.getsize(transcript)):
                self.assertLess(time.monotonic(), end, "the program never called the library")
                time.sleep(0.1)
            self.vm.terminals[1].type(keys)
        status, out = self.guest.finish(since, timeout=180)
        log(f"{name}: {time.monotonic() - start:.1f} s")

        def read(path, mode="r"):
            if not os.path.exists(path):
                return "" if mode == "r" else b""
            with open(path, mode, newline="" if mode == "r" else None) as f:
                return f.read()
        stdout = read(os.path.join(folder, "stdout.txt"), "rb").decode("latin-1")
        self.assertEqual((status, out.strip()), (0, "status 0"), stdout[-3000:])
        return stdout, read(transcript), read(os.path.join(folder, "scenario.txt.flash"), "rb")

    def test_complete_update(self):
        out, transcript, flash = self.run_case("complete", library=True, keys="y")
        expected = VERSIONS + "Y \n" + PROGRESS + "FirmWare update OK."
        self.assertEqual(out, expected.replace("\n", "\r\n"))
        calls = [line.split(" ")[2] for line in transcript.splitlines()]
        self.assertEqual(calls[-1], "FT_Close", transcript)
        for name in ("FT_Open", "FT_SetBaudRate", "FT_Write", "FT_Read", "FT_SetLatencyTimer"):
            self.assertIn(name, calls)
        self.assertEqual(flash[:len(PAYLOAD)], PAYLOAD)
        self.assertEqual(flash[4 * 512:], b"\xff" * (len(flash) - 4 * 512))

    def test_no_adapter_library(self):
        out, transcript, _ = self.run_case("nolibrary", library=False, keys="")
        self.assertEqual(out, "Data exchange error.")
        self.assertEqual(transcript, "")


def wine_descriptions():
    """A description for each target tested "wine-vm", by its name."""
    return {t.name: type(f"UnderWine_{t.name.replace('-', '_')}", (UnderWine,),
                         {"TARGET": t.name, "CPU": WINES[t.arch].options})
            for t in targets.targets("wine-vm")}


def make_prefixes_ahead(kernel_cache, device):
    """Each Wine prefix not cached yet, made in a machine booted for it
    alone: for the test command to run beside its steps before the machine
    tests, at the lowest priority, where the processors have time to spare,
    rather than in the machine test's boot, where wineboot holds up a lane
    for minutes under TCG. The machine test waits for a prefix being made
    (the Wine's lock); one that could not be made here it makes itself, so
    a failure here is told, not fatal. Slow by design: the boot and wineboot
    get the time the other steps leave."""
    for description in wine_descriptions().values():
        wine = description.wine()
        cached = fetch_wine(wine, wine.default_cache())
        with locked(cached):
            if os.path.exists(os.path.join(cached, "prefix.tar")):
                log(f"{description.TARGET}: the Wine prefix is cached")
                continue
            MachineTest.ARGS = argparse.Namespace(
                arch=machine_of(targets.target(description.TARGET).arch).name, cache=kernel_cache,
                device=device)
            start = time.monotonic()
            try:
                description.folder, description.vm, description.device = description.boot(
                    [description], boot_timeout=900)
            except Exception as e:
                log(f"{description.TARGET}: no machine to make the Wine prefix ahead in: {e}")
                if getattr(description, "host_work", None):
                    shutil.rmtree(description.host_work, ignore_errors=True)
                continue
            description.guest = description.vm.guest
            try:
                description.prefix_in_machine(1800, beside_others=False)
                log(f"{description.TARGET}: Wine prefix made ahead in {time.monotonic() - start:.1f} s")
            except Exception as e:
                log(f"{description.TARGET}: the Wine prefix could not be made ahead, the machine test"
                    f" makes it: {e}")
            finally:
                MachineTest.stop_machine(description.folder, description.vm, description.device,
                                         description.KEEP_VARIABLE)
                shutil.rmtree(description.host_work, ignore_errors=True)


def arguments(parser):
    parser.add_argument("--dist", required=True, help="the release's archives")
    parser.add_argument("--build", required=True,
                        help="the release's build folders (each target's simulated FTD2XX.DLL)")
    parser.add_argument("--wine-cache", help="the Wine cache (default: ~/.cache/pelupdate-wine32 or -wine-arm64)")
