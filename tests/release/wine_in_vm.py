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

The machine is the adapter tests' (tests/kernel/vm.py): a stock Debian
kernel (its cache) and a busybox initramfs. Wine and its C library,
unpacked from Debian's packages of the architecture (apt-get download,
dpkg-deb -x, never installed on the host), are shared with it read-only
over 9p, and each run's folder is shared writable, so the host reads the
program's output, the library's call transcript and the flash back from its
own files. Keys come through a terminal that is the program's controlling
terminal. Kernel and packages are fetched once into a cache.

Which machine runs a target's program follows from its architecture in
packaging/targets.txt.

Usage: wine_in_vm.py --target NAME --dist DIR --sim DLL [--cache DIR]
"""
import argparse
import glob
import os
import re
import shutil
import subprocess
import sys
import tempfile
import time
import unittest
import zipfile

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "kernel"))
sys.path.insert(0, os.path.join(HERE, "..", "e2e"))
sys.path.insert(0, os.path.join(HERE, "..", "..", "packaging"))
import vm  # noqa: E402  (the kernel, the initramfs, the launcher, the serial-port plumbing)
from e2e_test import PAYLOAD, PROGRESS, VERSIONS  # noqa: E402
import targets  # noqa: E402

ARGS = None


class WineMachine:
    """What differs between the two: the machine, the Wine packages and
    their loader, the archive."""

    def __init__(self, machine, packages, loader, server, winearch, options, cache):
        self.machine = vm.ARCHES[machine]
        self.packages = packages  # the first one's version names the cache folder
        self.loader = loader
        self.server = server
        self.winearch = winearch
        self.options = options
        self.cache = cache


WINES = {  # by the Debian architecture of the Windows program
    # 32-bit Wine for console programs: its loader, server and DLLs, the C
    # library, and the zlib that Wine's user32 imports. -cpu qemu64: with
    # "max", TCG faults Wine's 32-bit iret. One processor: with two, a busy
    # host made the Wine prefix take four times as long (137 s against 36 s).
    "i386": WineMachine("x86_64", ["libwine:i386", "wine32:i386", "libc6:i386", "libgcc-s1:i386",
                                  "libz-mingw-w64"],
                       "/usr/lib/wine/wine", "/usr/lib/wine/wineserver32", "win32",
                       ["-cpu", "qemu64", "-smp", "1"],
                       "pelupdate-wine32"),
    # arm64 Wine: its DLLs are ELF builtins, its ntdll unwinds with libunwind.
    "arm64": WineMachine("aarch64", ["libwine:arm64", "wine64:arm64", "libc6:arm64", "libgcc-s1:arm64",
                                     "libunwind8:arm64", "liblzma5:arm64"],
                         "/usr/lib/wine/wine64", "/usr/lib/wine/wineserver64", "win64", ["-smp", "1"],
                         "pelupdate-wine-arm64"),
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
    return vm.in_apt_lists(lambda: apt_version(package), package.split(":")[1])


def fetch_wine(wine, cache):
    """A folder whose root/ is the unpacked Wine tree."""
    version = wine_lists(wine.packages[0])
    if version is None:
        ready = sorted(glob.glob(os.path.join(cache, "*", "ready")))
        if not ready:
            sys.exit(f"cannot find the package {wine.packages[0]}, and no Wine is cached")
        return os.path.dirname(ready[-1])
    folder = os.path.join(cache, f"wine-{version.replace('~', '_')}")
    if vm.is_ready(folder, ""):
        return folder
    log(f"fetching Wine {version} ({wine.winearch}) into {folder}")
    shutil.rmtree(folder, ignore_errors=True)
    root = os.path.join(folder, "root")
    os.makedirs(root)
    vm.fetch_packages(cache, wine.packages, lambda deb: root).cleanup()
    if wine.winearch == "win32":
        # What libwine's installation script does: the mingw zlib, marked
        # as one of Wine's own DLLs, among them.
        with open(os.path.join(root, "usr/i686-w64-mingw32/lib/zlib1.dll"), "rb") as f:
            dll = f.read()
        with open(os.path.join(root, "usr/lib/i386-linux-gnu/wine/i386-windows/zlib1.dll"), "wb") as f:
            f.write(dll[:64] + b"Wine builtin DLL" + bytes(16) + dll[96:])
    vm.mark_ready(folder, "")
    return folder


def initramfs(folder, kernel_dir, wine):
    """busybox, init, and the modules of the terminals and 9p in the order
    init loads them."""
    root = os.path.join(folder, "initramfs")
    vm.busybox_root(root, ("modules", "etc", "dev", "proc", "sys", "tmp"),
                    os.path.join(HERE, "wine_vm_init.sh"), vm.sysroot_of(wine.machine, kernel_dir))
    modules = vm.kernel_modules(kernel_dir, list(dict.fromkeys(wine.machine.boot_modules
                                                               + vm.SHARE_MODULES)))
    for m in modules:
        shutil.copy(m, os.path.join(root, "modules"))
    with open(os.path.join(root, "etc/boot-modules"), "w") as f:
        f.write("".join(os.path.basename(m)[:-3] + "\n" for m in modules))
    with open(os.path.join(root, "etc/wine"), "w") as f:
        f.write(f"LOADER={wine.loader}\nSERVER={wine.server}\nexport WINEARCH={wine.winearch}\n")
    return vm.pack_initramfs(root, os.path.join(folder, "initramfs.cpio"))


class UnderWine(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        target = targets.target(ARGS.target)
        if target.arch not in WINES:
            raise AssertionError(f"no Wine machine for {target.name}'s architecture {target.arch}")
        wine = WINES[target.arch]
        archives = glob.glob(os.path.join(ARGS.dist, f"pelupdate-*-{target.name}.{target.archive}"))
        if len(archives) != 1:
            raise AssertionError(f"not one {target.name} archive in {ARGS.dist}: {archives}")
        cls.archive = archives[0]
        cls.folder = tempfile.mkdtemp(prefix=f"pel-wine-{target.name}-")
        cls.work = os.path.join(cls.folder, "work")
        os.makedirs(cls.work)
        start = time.monotonic()
        kernel_dir = vm.kernel(ARGS.kernel_cache, wine.machine)
        cached = fetch_wine(wine, ARGS.cache or os.path.join(vm.cache_home(), wine.cache))
        image = initramfs(cls.folder, kernel_dir, wine)
        cls.vm = vm.Machine(cls.folder, kernel_dir, image, None, wine.machine, terminals=1, memory=2048,
                            options=wine.options + [
                                "-virtfs", f"local,path={os.path.join(cached, 'root')},mount_tag=wine,"
                                           "security_model=none,readonly=on",
                                "-virtfs", f"local,path={cls.work},mount_tag=work,security_model=none"])
        log(f"booted in {time.monotonic() - start:.1f} s")
        start = time.monotonic()
        # The Wine prefix is made once for each Wine in the cache (wineboot
        # takes most of a minute under TCG), then unpacked in each boot. It
        # is Wine's alone: the program under test has not run when it is
        # packed.
        prefix = os.path.join(cached, "prefix.tar")
        if os.path.exists(prefix):
            shutil.copy(prefix, os.path.join(cls.work, "prefix.tar"))
        try:
            status, machine = cls.vm.guest.run("uname -m")
            if (status, machine.strip()) != (0, wine.machine.name):
                raise AssertionError(f"a machine of {wine.machine.name} was asked for: {machine!r}")
            status, out = cls.vm.guest.run("prefix", timeout=600)
            if status != 0:
                err = ""
                if os.path.exists(os.path.join(cls.work, "wineboot.err")):
                    with open(os.path.join(cls.work, "wineboot.err"), errors="replace") as f:
                        err = f.read()[-3000:]
                raise AssertionError(f"no Wine prefix (status {status}): {out}{err}")
        except BaseException:
            cls.tearDownClass()
            raise
        if os.path.exists(prefix):
            log(f"Wine prefix unpacked from the cache in {time.monotonic() - start:.1f} s")
        else:
            shutil.copy(os.path.join(cls.work, "prefix.tar"), prefix + ".new")
            os.replace(prefix + ".new", prefix)
            log(f"Wine prefix made (and cached) in {time.monotonic() - start:.1f} s")

    @classmethod
    def tearDownClass(cls):
        cls.vm.stop()
        if os.environ.get("PEL_WINEVM_KEEP"):
            log("kept " + cls.folder)
        else:
            shutil.rmtree(cls.folder, ignore_errors=True)

    def run_case(self, name, library, keys):
        """pelupdate.exe, unpacked from the archive, in a fresh folder with
        the update file; `keys` typed once the program has started."""
        folder = os.path.join(self.work, name)
        with zipfile.ZipFile(self.archive) as z:
            z.extractall(os.path.join(folder, "app"))
        if library:
            shutil.copy(ARGS.sim, os.path.join(folder, "app", "FTD2XX.DLL"))
        with open(os.path.join(folder, "PelBoot_VQ.fwu"), "wb") as f:
            f.write(vm.update_file(PAYLOAD, 2, 0))
        with open(os.path.join(folder, "scenario.txt"), "w") as f:
            f.write("erase_ms 300\nprogram_ms 5\n")
        transcript = os.path.join(folder, "scenario.txt.log")
        start = time.monotonic()
        since = self.vm.guest.start(f"run {name}")
        if keys:
            # Wine keeps keys typed ahead; the program has started once the
            # library has logged its first call.
            end = time.monotonic() + 120
            while not (os.path.exists(transcript) and os.path.getsize(transcript)):
                self.assertLess(time.monotonic(), end, "the program never called the library")
                time.sleep(0.1)
            self.vm.terminals[1].type(keys)
        status, out = self.vm.guest.finish(since, timeout=180)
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


def main():
    global ARGS
    parser = argparse.ArgumentParser()
    parser.add_argument("--target", choices=[t.name for t in targets.targets("wine-vm")], required=True)
    parser.add_argument("--dist", required=True)
    parser.add_argument("--sim", required=True, help="the simulated FTD2XX.DLL of the architecture")
    parser.add_argument("--cache", help="the Wine cache (default: ~/.cache/pelupdate-wine32 or -wine-arm64)")
    parser.add_argument("--kernel-cache", default=os.path.join(vm.cache_home(), "pelupdate-kernel"))
    ARGS, rest = parser.parse_known_args()
    ARGS.dist, ARGS.sim = os.path.abspath(ARGS.dist), os.path.abspath(ARGS.sim)
    result = unittest.main(argv=[sys.argv[0]] + rest, verbosity=2, exit=False).result
    # A filter that matched nothing is no pass.
    sys.exit(0 if result.wasSuccessful() and result.testsRun else 1)


if __name__ == "__main__":
    main()
