#!/usr/bin/env python3
"""The in-machine tests that need the same machine, in one boot: for one
program (a release target's pelupdate) the descriptions named by --tests run
one after the other in a machine of its architecture (vm.py's run_shared),
each finding the machine bare: no USB stack, no vendor library, the adapter
pulled. The names are those of packaging/targets.txt's "tested" column; a
new machine test joins with a line in DESCRIPTIONS.

Usage: machines.py --tests NAME[,NAME...] --arch ARCH --pelupdate EXE
                   --device PTY_DEVICE [the descriptions' own arguments]
       machines.py --names
--tests takes a target's "tested" field as it stands: the names that are no
machine tests (host, wine-vm, ...) are left to the other steps. The
descriptions' own arguments are required only of those that run.
"""
import argparse
import importlib
import os
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
TESTS = os.path.dirname(HERE)
sys.path.insert(0, HERE)
import vm  # noqa: E402

# The name in the targets table: the module (a folder of tests/) and the
# description in it, in the order they run.
DESCRIPTIONS = {
    "kernel-vm": ("kernel/kernel_test.py", "RealDriver"),
    "vendor-vm": ("vendor/vendor_test.py", "VendorLibrary"),
    "batch-vm": ("kernel/batch_test.py", "Batch"),
    "gateway-vm": ("kernel/gateway_vm_test.py", "GatewayMachine"),
}


def load(path):
    folder, name = os.path.split(os.path.join(TESTS, path))
    if folder not in sys.path:
        sys.path.insert(0, folder)
    return importlib.import_module(name[:-3])


class Shared:
    """The parser as the descriptions see it: an argument two of them take
    (pelstation, the vendor library's cache) is added once; with `optional`,
    never required (those of the descriptions that do not run)."""

    def __init__(self, parser, optional):
        self.parser = parser
        self.optional = optional

    def add_argument(self, *names, **options):
        if any(n in self.parser._option_string_actions for n in names):
            return None
        if self.optional:
            options.pop("required", None)
        return self.parser.add_argument(*names, **options)


def main():
    if sys.argv[1:] == ["--names"]:
        print("\n".join(DESCRIPTIONS))
        return
    parser = argparse.ArgumentParser(description=__doc__,
                                     formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--tests", required=True,
                        help="comma-separated; the machine tests among them: " + ", ".join(DESCRIPTIONS))
    vm.arguments(parser)
    names = [n for n in parser.parse_known_args()[0].tests.split(",") if n in DESCRIPTIONS]
    if not names:
        parser.error("no machine test among " + parser.parse_known_args()[0].tests)
    modules = {n: load(path) for n, (path, _) in DESCRIPTIONS.items()}
    selected = lambda module: any(modules[n] is module for n in names)
    # Those that run first, so that what they require stays required.
    for module in sorted(dict.fromkeys(modules.values()), key=lambda m: not selected(m)):
        if hasattr(module, "arguments"):
            module.arguments(Shared(parser, optional=not selected(module)))
    vm.MachineTest.ARGS = parser.parse_args()
    descriptions = [getattr(modules[n], DESCRIPTIONS[n][1]) for n in DESCRIPTIONS if n in names]
    sys.exit(0 if vm.run_shared(descriptions) else 1)


if __name__ == "__main__":
    main()
