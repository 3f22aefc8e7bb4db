#!/usr/bin/env python3
"""Where the Windows programs take FTD2XX.DLL from, under Wine: a program
built without the maker's keys takes the one in its own folder first, as
technicians have been told; one built with keys takes only the system
folder's, for its own folder may be the update file's, which whoever hands
over the file fills.

Usage: d2xx_search_test.py --tools DIR --dll FTD2XX.DLL
  --tools: the Windows build's tests/windows (d2xx_search_keyed.exe,
           d2xx_search_keyless.exe)
"""
import argparse
import os
import shutil
import subprocess
import sys
import tempfile
import unittest

ARGS = None


class DllSearch(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.work = tempfile.mkdtemp(prefix="pel-dll-search-")
        cls.prefix = os.path.join(cls.work, "prefix")
        cls.env = dict(os.environ, WINEPREFIX=cls.prefix, WINEDEBUG="-all")
        subprocess.run(["wineboot", "-i"], env=cls.env, stdin=subprocess.DEVNULL,
                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, timeout=300, check=True)
        cls.system32 = os.path.join(cls.prefix, "drive_c", "windows", "system32")

    @classmethod
    def tearDownClass(cls):
        subprocess.run(["wineserver", "-k"], env=cls.env, timeout=60)
        shutil.rmtree(cls.work, ignore_errors=True)

    def loaded(self, build):
        """The FTD2XX.DLL that the tool of `build` loads from a folder of its
        own with the simulated library beside it: "app", "system32" or
        "none"."""
        app = os.path.join(self.work, "app")
        os.makedirs(app, exist_ok=True)
        shutil.copy(os.path.join(ARGS.tools, f"d2xx_search_{build}.exe"), app)
        shutil.copy(ARGS.dll, os.path.join(app, "FTD2XX.DLL"))
        out = subprocess.run(["wine", os.path.join(app, f"d2xx_search_{build}.exe")], cwd=app,
                             env=self.env, stdin=subprocess.DEVNULL, capture_output=True,
                             timeout=120, check=True).stdout.decode().strip().lower()
        if out == "none":
            return out
        if out.endswith("\\windows\\system32\\ftd2xx.dll"):
            return "system32"
        if out.endswith("\\app\\ftd2xx.dll"):
            return "app"
        self.fail(f"loaded from an unexpected place: {out}")

    def test_keys_decide_the_folders(self):
        in_system = os.path.join(self.system32, "FTD2XX.DLL")
        for system_has_one, expected in ((False, {"keyed": "none", "keyless": "app"}),
                                         (True, {"keyed": "system32", "keyless": "app"})):
            if system_has_one:
                shutil.copy(ARGS.dll, in_system)
            for build, where in expected.items():
                with self.subTest(build=build, system_has_one=system_has_one):
                    self.assertEqual(self.loaded(build), where)


def main():
    global ARGS
    parser = argparse.ArgumentParser()
    parser.add_argument("--tools", required=True)
    parser.add_argument("--dll", required=True)
    ARGS, rest = parser.parse_known_args()
    unittest.main(argv=[sys.argv[0]] + rest, verbosity=2)


if __name__ == "__main__":
    main()
