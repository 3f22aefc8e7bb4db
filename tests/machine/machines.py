#!/usr/bin/env python3
"""Every machine test, as descriptions booted by one piece of code
(machine_test.py): for each architecture, the descriptions the release's
targets ask for in packaging/targets.txt's "tested" column (each booted
with the target's programs, unpacked from its archive), and the page in the
browser on the host's architecture. The descriptions of one architecture
share one boot wherever the processors they ask for allow: they run one
after the other (run_shared), each finding the machine bare (no USB stack,
no vendor library, the adapter pulled). A new machine test joins with a
line in DESCRIPTIONS.

Usage: machines.py --boots
         the boots, one a line: ARCH INDEX DESCRIPTION,...
       machines.py --fetch
         fills the caches every boot takes from (kernels, userlands, Wine,
         FTDI's library), so that the downloads need not wait for the boots
       machines.py --arch ARCH --boot INDEX --dist DIR --build DIR --device PTY_DEVICE
                   [--only WORD,...] [the descriptions' own arguments]
The descriptions' own arguments are required only of those that run.
"""
import argparse
import importlib
import os
import shutil
import sys
import tarfile
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))
TESTS = os.path.dirname(HERE)
sys.path.insert(0, HERE)
sys.path.insert(0, os.path.join(TESTS, "..", "packaging"))
import cache  # noqa: E402
import machine_test  # noqa: E402
import targets  # noqa: E402
from arches import arch_named, machine_of  # noqa: E402

DEFAULT_KERNEL_CACHE = os.path.join(cache.cache_home(), "pelupdate-kernel")

# The word in the targets table: the module (a folder of tests/) and the
# description in it, in the order they run in a boot. The Windows targets'
# descriptions ("wine-vm") are made for each target by wine_test.py; the
# browser's is not a target's: it runs on the host's architecture.
DESCRIPTIONS = {
    "kernel-vm": ("machine/kernel_test.py", "RealDriver"),
    "vendor-vm": ("vendor/vendor_test.py", "VendorLibrary"),
    "batch-vm": ("machine/batch_test.py", "Batch"),
    "gateway-vm": ("machine/gateway_vm_test.py", "GatewayMachine"),
    "browser-vm": ("machine/browser_test.py", "BrowserInMachine"),
    "wine-vm": ("machine/wine_test.py", None),
}


def load(path):
    folder, name = os.path.split(os.path.join(TESTS, path))
    if folder not in sys.path:
        sys.path.insert(0, folder)
    return importlib.import_module(name[:-3])


def machine_arch(debian):
    """The machine (uname -m) that runs a program of a Debian architecture."""
    return machine_of(debian).name


class Run:
    """A description to run: its word, the target it tests (None for the
    browser) and its class."""

    def __init__(self, word, target, description):
        self.word = word
        self.target = target
        self.description = description


def plan():
    """{machine architecture: [Run, ...]} in DESCRIPTIONS' order."""
    missing = [w for w in targets.tested_words() if w.endswith("-vm") and w not in DESCRIPTIONS]
    if missing:
        sys.exit(f"no machine test for {', '.join(missing)} (packaging/tested.txt)")
    runs = {}
    for word, (path, name) in DESCRIPTIONS.items():
        if word == "browser-vm":
            arch = machine_arch(cache.host_debian_arch())
            runs.setdefault(arch, []).append(Run(word, None, getattr(load(path), name)))
            continue
        wines = load(path).wine_descriptions() if word == "wine-vm" else {}
        for t in targets.targets(word):
            description = wines[t.name] if word == "wine-vm" else getattr(load(path), name)
            runs.setdefault(machine_arch(t.arch), []).append(Run(word, t, description))
    return runs


def boots(runs):
    """The runs of one architecture as boots: a description that asks for no
    processor joins the first boot; one that asks for one joins the boot
    that asks for the same or for none, else it has a boot of its own."""
    groups = []  # [processor options or None, [Run, ...]]
    for run in runs:
        cpu = run.description.CPU
        cpu = None if cpu is None else tuple(cpu)
        group = (groups[0] if groups else None) if cpu is None else next(
            (g for g in groups if g[0] in (None, cpu)), None)
        if group is None:
            group = [cpu, []]
            groups.append(group)
        if group[0] is None:
            group[0] = cpu
        group[1].append(run)
    return [g[1] for g in groups]


class Shared:
    """The parser as the descriptions see it: an argument two of them take
    (the vendor library's cache) is added once; with `optional`, never
    required (those of the descriptions that do not run)."""

    def __init__(self, parser, optional):
        self.parser = parser
        self.optional = optional

    def add_argument(self, *names, **options):
        if any(n in self.parser._option_string_actions for n in names):
            return None
        if self.optional:
            options.pop("required", None)
        return self.parser.add_argument(*names, **options)


def unpack_linux(args, linux_targets, folder):
    """The Linux programs of the boot's one Linux target, from its archive:
    pelupdate, pelstation and gateway/ in args."""
    if len(linux_targets) > 1:
        sys.exit("one boot tests the programs of one Linux target: "
                 + ", ".join(t.name for t in linux_targets))
    if not linux_targets:
        return
    (t,) = linux_targets
    found = sorted(f for f in os.listdir(args.dist) if f.startswith("pelupdate-")
                   and f.endswith(f"-{t.name}.{t.archive}"))
    if len(found) != 1:
        sys.exit(f"not one {t.name} archive in {args.dist}: {found}")
    with tarfile.open(os.path.join(args.dist, found[0])) as tar:
        tar.extractall(folder)
    (top,) = os.listdir(folder)
    shipped = os.path.join(folder, top)
    args.pelupdate = os.path.join(shipped, "pelupdate")
    args.pelstation = os.path.join(shipped, "pelstation")
    args.gateway = os.path.join(shipped, "gateway")


def fetch():
    for arch, runs in plan().items():
        print(f"{arch}: kernel in {cache.kernel(DEFAULT_KERNEL_CACHE, arch_named(arch))}", flush=True)
        for description in dict.fromkeys(r.description for r in runs):
            description.fetch()


def main():
    if sys.argv[1:] == ["--fetch"]:
        fetch()
        return
    if sys.argv[1:2] == ["--wine-prefixes"]:
        parser = argparse.ArgumentParser(description="the Wine prefixes, made ahead")
        parser.add_argument("--wine-prefixes", action="store_true", required=True)
        parser.add_argument("--device", required=True, help="the device model (pty_device)")
        args = parser.parse_args()
        load(DESCRIPTIONS["wine-vm"][0]).make_prefixes_ahead(DEFAULT_KERNEL_CACHE, args.device)
        return
    if sys.argv[1:] == ["--boots"]:
        for arch, runs in plan().items():
            for n, boot in enumerate(boots(runs)):
                print(arch, n, ",".join(dict.fromkeys(
                    r.word + (f":{r.target.name}" if r.target else "") for r in boot)))
        return
    parser = argparse.ArgumentParser(description=__doc__,
                                     formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--arch", required=True, help="the machine's architecture (uname -m's or Debian's name)")
    parser.add_argument("--boot", type=int, required=True, help="which of the architecture's boots (--boots)")
    parser.add_argument("--only", help="comma-separated: of the boot's descriptions, only those of these words")
    parser.add_argument("--dist", required=True, help="the release's archives")
    parser.add_argument("--device", required=True, help="the device model (pty_device)")
    parser.add_argument("--cache", default=DEFAULT_KERNEL_CACHE,
                        help="the kernel cache")
    known = parser.parse_known_args()[0]
    arch = arch_named(known.arch).name
    all_boots = boots(plan().get(arch, []))
    if not 0 <= known.boot < len(all_boots):
        parser.error(f"{arch} has {len(all_boots)} boots")
    runs = all_boots[known.boot]
    if known.only:
        runs = [r for r in runs if r.word in known.only.split(",")]
    if not runs:
        parser.error("no description to run")
    modules = {n: load(path) for n, (path, _) in DESCRIPTIONS.items()}
    selected = lambda module: any(modules[r.word] is module for r in runs)
    # Those that run first, so that what they require stays required.
    for module in sorted(dict.fromkeys(modules.values()), key=lambda m: not selected(m)):
        if hasattr(module, "arguments"):
            module.arguments(Shared(parser, optional=not selected(module)))
    args = parser.parse_args()
    args.arch = arch
    args.dist = os.path.abspath(args.dist)
    shipped = tempfile.mkdtemp(prefix="pel-shipped-")
    try:
        unpack_linux(args, list(dict.fromkeys(r.target for r in runs if r.target
                                              and not targets.windows(r.target))), shipped)
        machine_test.MachineTest.ARGS = args
        descriptions = [r.description for r in runs]
        print(f"{arch}, boot {known.boot}: " + ", ".join(
            r.word + (f" ({r.target.name})" if r.target else "") for r in runs), flush=True)
        ok = machine_test.run_shared(descriptions)
    finally:
        shutil.rmtree(shipped, ignore_errors=True)
    sys.exit(0 if ok else 1)


if __name__ == "__main__":
    main()
