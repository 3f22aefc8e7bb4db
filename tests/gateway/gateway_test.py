#!/usr/bin/env python3
"""The gateway's over-the-air updates with the real engines: Debian's
`mender install ARTIFACT` (standalone) and `swupdate -i FILE.swu` run the
shipped gateway files (the Update Module and SWUpdate shellscript pelboot-fwu,
the artifact and image makers), which run pelstation against the simulated
D2XX library with two adapters, each with its own device; each run in
namespaces of its own (gateway_harness.py).

Cases, for each engine (engine_cases.py): a complete update; the device
stops answering (the engine reports the failure, the device is left for a
rerun, the rerun completes); the same update twice (the second run leaves
both devices alone and succeeds); the power cut during programming, and the
next boot's run; a wrong or missing gateway.conf, and a right one with CR LF
line ends; the inventory script's lines after a complete, a failed and a
skipped run, and the keys the gateway's pelstation checks files against. Signed packages: another signer's .swu refused
(swupdate_cases.py); with Mender's verification key an unsigned artifact
refused, a signed one installed (mender_cases.py). For Mender also its module
timeout striking mid-update; for SWUpdate a stop of its script mid-update,
pelstation's messages among its errors, and the script's pipe in a folder of
its own. The makers (maker_cases.py) refusing a file pelfwu would not pass,
packaging the maker's signature only when it holds under a key given
(--maker-key), naming the version of the file they carry, and taking
hardware revisions and device types as given; given the gateway folder of a
release built with the maker's keys, its makers taking the signature that
holds under them without --maker-key. Given a pelstation built with the
maker's keys and one of the keys, also the maker's signature of the update
file: a package carrying the file and its .sig is installed, one without the
.sig fails with the device untouched, and the inventory names the key.

Usage (as root): gateway_test.py --pelstation PATH --sim-library libftd2xx.so
                 --pelfwu PATH [--gateway DIR] [--engine mender|swupdate]...
                 [--case NAME]... [--work DIR]
                 [--maker-key PRIVATE.pem --keyed-pelstation PATH [--keyed-gateway DIR]]
"""
import argparse
import os
import shutil
import sys
import tempfile
import unittest

import gateway_harness as harness
from maker_cases import MakerCases
from mender_cases import MenderCases
from swupdate_cases import SwupdateCases

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(os.path.dirname(HERE))
CASES = (MenderCases, SwupdateCases, MakerCases)

# What the gateway's files would write on a gateway of their own: none of it
# may reach this machine.
OWN = ("/etc/pelboot", "/var/lib/pelboot", "/data/mender",
       "/usr/share/mender/modules/v3/pelboot-fwu", "/usr/lib/libftd2xx.so")


def case_names():
    return sorted({harness.case_name(name) for case in CASES
                   for name in unittest.TestLoader().getTestCaseNames(case)})


def chosen(args):
    """The cases of the engines and names on the command line."""
    suite = unittest.TestSuite()
    for case in CASES:
        if case.engine is not None and case.engine not in args.engines:
            continue
        for name in unittest.TestLoader().getTestCaseNames(case):
            if not args.case or harness.case_name(name) in args.case:
                suite.addTest(case(name))
    return suite


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--pelstation", required=True)
    parser.add_argument("--sim-library", required=True)
    parser.add_argument("--pelfwu", required=True)
    parser.add_argument("--gateway", default=os.path.join(ROOT, "gateway"))
    parser.add_argument("--engine", action="append", choices=harness.ENGINES)
    parser.add_argument("--case", action="append", choices=case_names())
    parser.add_argument("--work", help="a folder for the cases (kept); default a temporary one")
    parser.add_argument("--maker-key", help="a private key the keyed pelstation knows")
    parser.add_argument("--keyed-pelstation", help="pelstation built with the maker's keys")
    parser.add_argument("--keyed-gateway",
                        help="the gateway folder of a release built with the maker's keys (its "
                             "pelfwu beside it), --maker-key's key among them")
    args = parser.parse_args()
    if bool(args.maker_key) != bool(args.keyed_pelstation):
        parser.error("--maker-key and --keyed-pelstation go together")
    if args.keyed_gateway and not args.maker_key:
        parser.error("--keyed-gateway needs --maker-key")
    for name in ("pelstation", "sim_library", "pelfwu", "gateway", "maker_key", "keyed_pelstation",
                 "keyed_gateway"):
        if getattr(args, name):
            setattr(args, name, os.path.abspath(getattr(args, name)))
    args.engines = args.engine or list(harness.ENGINES)
    # The makers check the file with the pelfwu beside their folder, as in the
    # release archive; the tree's gateway/ has none, and PATH serves.
    if not os.access(os.path.join(os.path.dirname(args.gateway), "pelfwu"), os.X_OK):
        os.environ["PATH"] = os.path.dirname(args.pelfwu) + os.pathsep + os.environ["PATH"]
    if os.geteuid() != 0:
        print("gateway_test.py: the engines run as root, in mount namespaces of their own: run it as root",
              file=sys.stderr)
        return 1
    for tool in ["unshare", "openssl", "cpio", "mender-artifact"] + args.engines:
        if shutil.which(tool) is None:
            print(f"gateway_test.py: {tool} is not installed", file=sys.stderr)
            return 1

    there_before = {path for path in OWN if os.path.lexists(path)}
    work = os.path.abspath(args.work or tempfile.mkdtemp(prefix="pelboot-gateway-"))
    if os.path.exists(work):
        shutil.rmtree(work)
    os.makedirs(work)
    harness.ARGS, harness.WORK = args, work
    harness.FIXTURE = harness.Fixture(work)
    result = unittest.TextTestRunner(verbosity=2, stream=sys.stdout, descriptions=False).run(chosen(args))
    failures = len(result.failures) + len(result.errors) + len(result.unexpectedSuccesses)
    # Nothing of the engines' or pelstation's reached this machine's own folders.
    for leaked in OWN:
        if leaked not in there_before and os.path.lexists(leaked):
            print(f"FAILED: {leaked} exists on this machine after the runs", file=sys.stderr)
            failures += 1
    ran = result.testsRun - len(result.skipped)
    print(f"{ran} cases, {failures} failed ({work})")
    if failures == 0 and not args.work:
        shutil.rmtree(work)
    # A run whose choice matched no case, or only skipped ones, is no pass.
    return 1 if failures or ran == 0 else 0


if __name__ == "__main__":
    sys.exit(main())
