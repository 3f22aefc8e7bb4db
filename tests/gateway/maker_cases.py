"""The gateway's makers, make-mender-artifact and make-swu, package only a
file pelupdate would accept: a damaged one and one that is no update file at
all are refused, and no package is left behind."""
import os
import subprocess
import unittest

from gateway_harness import DEVICE_TYPE, maker
import gateway_harness as harness


class MakerCases(unittest.TestCase):
    engine = None  # both engines' makers, those of the engines chosen

    def command(self, engine, path, out):
        if engine == "mender":
            return [maker("make-mender-artifact"), path, "-t", DEVICE_TYPE, "-o", out]
        return [maker("make-swu"), path, "--key", harness.FIXTURE.key, "--cert", harness.FIXTURE.cert,
                "-o", out]

    def test_maker_refuses(self):
        damaged = bytearray(harness.FIXTURE.fwu_bytes)
        damaged[100] ^= 0x20
        for engine in harness.ARGS.engines:
            folder = os.path.join(harness.WORK, f"{engine}-maker-refuses")
            os.makedirs(folder)
            for name, data in (("damaged.fwu", bytes(damaged)), ("notes.fwu", b"not firmware\n")):
                with self.subTest(engine=engine, file=name):
                    path = os.path.join(folder, name)
                    with open(path, "wb") as f:
                        f.write(data)
                    out = os.path.join(folder, "out.pkg")
                    result = subprocess.run(self.command(engine, path, out), stdout=subprocess.PIPE,
                                            stderr=subprocess.STDOUT, text=True)
                    self.assertTrue(result.returncode == 2, f"{name}: the maker ended with "
                                    f"{result.returncode}:\n{result.stdout}")
                    self.assertTrue(f"{path}: not an update file pelupdate accepts" in result.stdout,
                                    f"{name}: the maker does not say why:\n{result.stdout}")
                    self.assertTrue(not os.path.exists(out), f"{name}: a package was made")
