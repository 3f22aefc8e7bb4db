"""The gateway's makers, make-mender-artifact and make-swu, package only a
file pelupdate would accept: a damaged one and one that is no update file at
all are refused, and no package is left behind. The maker's signature beside
the file is packaged only when it holds under a key given (--maker-key): a
stale one, another maker's, one no key was given for, and a missing one
where a key was given are refused; the makers of a release built with the
maker's keys check it with those. What a package says of the file (its
version, SWUpdate's hardware revisions, Mender's device types) is what it
was given and what it carries, whatever the text or the moment."""
import json
import os
import shutil
import subprocess
import tarfile
import tempfile
import unittest

from gateway_harness import DEVICE_TYPE, FILE_VERSION, SANDBOX, maker
import gateway_harness as harness


def run_maker(cmd, cwd=None, env=None):
    return subprocess.run(cmd, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True, cwd=cwd,
                          env=env, timeout=120)


def packaged(engine, package):
    """The files a package carries for the gateway: name -> bytes (the .swu's
    sw-description among them)."""
    found = {}
    if engine == "swupdate":
        with tempfile.TemporaryDirectory() as d:
            with open(package, "rb") as f:
                subprocess.run(["cpio", "-id", "--quiet"], stdin=f, cwd=d, check=True)
            for name in os.listdir(d):
                with open(os.path.join(d, name), "rb") as f:
                    found[name] = f.read()
        return found
    with tarfile.open(package) as artifact:
        data = artifact.extractfile("data/0000.tar.gz")
        with tarfile.open(fileobj=data) as files:
            for member in files.getmembers():
                found[member.name] = files.extractfile(member).read()
    return found


def openssl_key(folder, name):
    private = os.path.join(folder, name + ".pem")
    public = os.path.join(folder, name + ".pub.pem")
    harness.run_tool("openssl", "genpkey", "-algorithm", "ed25519", "-out", private)
    harness.run_tool("openssl", "pkey", "-in", private, "-pubout", "-out", public)
    return private, public


class MakerCases(unittest.TestCase):
    engine = None  # both engines' makers, those of the engines chosen

    def command(self, engine, path, out, *extra):
        if engine == "mender":
            return [maker("make-mender-artifact"), path, "-t", DEVICE_TYPE, "-o", out, *extra]
        return [maker("make-swu"), path, "--key", harness.FIXTURE.key, "--cert", harness.FIXTURE.cert,
                "-o", out, *extra]

    def folder(self, engine):
        path = os.path.join(harness.WORK, f"{engine}-{harness.case_name(self._testMethodName)}")
        os.makedirs(path)
        return path

    def test_maker_refuses(self):
        damaged = bytearray(harness.FIXTURE.fwu_bytes)
        damaged[100] ^= 0x20
        for engine in harness.ARGS.engines:
            folder = self.folder(engine)
            for name, data in (("damaged.fwu", bytes(damaged)), ("notes.fwu", b"not firmware\n")):
                with self.subTest(engine=engine, file=name):
                    path = os.path.join(folder, name)
                    with open(path, "wb") as f:
                        f.write(data)
                    out = os.path.join(folder, "out.pkg")
                    result = run_maker(self.command(engine, path, out))
                    self.assertTrue(result.returncode == 2, f"{name}: the maker ended with "
                                    f"{result.returncode}:\n{result.stdout}")
                    self.assertTrue(f"{path}: not an update file pelupdate accepts" in result.stdout,
                                    f"{name}: the maker does not say why:\n{result.stdout}")
                    self.assertTrue(not os.path.exists(out), f"{name}: a package was made")

    def test_signature_packaged(self):
        """The maker's signature is packaged only once it held under a key
        given; any other is refused with the reason, and no package made."""
        for engine in harness.ARGS.engines:
            folder = self.folder(engine)
            maker_key, maker_public = openssl_key(folder, "maker")
            other_key, other_public = openssl_key(folder, "other")
            fwu = os.path.join(folder, "firmware.fwu")
            sig = fwu + ".sig"
            old_payload = os.path.join(folder, "old.bin")
            with open(old_payload, "wb") as f:
                f.write(harness.FIXTURE.payload[:-512])
            old_fwu = os.path.join(folder, "old.fwu")
            harness.run_tool(harness.ARGS.pelfwu, "pack", old_payload, FILE_VERSION, "-o", old_fwu)
            signatures = {}
            for name, content, key in (("good", harness.FIXTURE.fwu, maker_key),
                                       ("stale", old_fwu, maker_key),
                                       ("foreign", harness.FIXTURE.fwu, other_key)):
                signed = os.path.join(folder, name + ".fwu")
                shutil.copyfile(content, signed)
                harness.run_tool(harness.ARGS.pelfwu, "sign", signed, "--key", key)
                with open(signed + ".sig", "rb") as f:
                    signatures[name] = f.read()
            unchecked = (f"{sig}: a signature lies beside {fwu}: give the maker's public key "
                         f"(--maker-key KEY.pem) to check it before it is packaged")
            wrong = (f"{sig}: not the signature of {fwu} by any key given (--maker-key): stale (the "
                     f"file changed since it was signed) or another maker's; sign it again")
            cases = [  # (what, signature, keys, refusal or None)
                ("signed, its key given", "good", [maker_public], None),
                ("signed, two keys given, the second the signer's", "good",
                 [other_public, maker_public], None),
                ("stale: the file packed again since it was signed", "stale", [maker_public], wrong),
                ("another maker's", "foreign", [maker_public], wrong),
                ("63 bytes", "cut", [maker_public], wrong),
                ("signed, no key given", "good", [], unchecked),
                ("a key given, no signature", None, [maker_public],
                 f"{fwu}: no signature beside it ({sig}), and --maker-key says the gateways ask for "
                 f"one: sign it (pelfwu sign)"),
            ]
            for what, signature, keys, refusal in cases:
                with self.subTest(engine=engine, case=what):
                    shutil.copyfile(harness.FIXTURE.fwu, fwu)
                    if os.path.exists(sig):
                        os.remove(sig)
                    if signature is not None:
                        with open(sig, "wb") as f:
                            f.write(signatures["good"][:63] if signature == "cut" else signatures[signature])
                    out = os.path.join(folder, "out.pkg")
                    extra = [a for k in keys for a in ("--maker-key", k)]
                    result = run_maker(self.command(engine, fwu, out, *extra))
                    if refusal is not None:
                        self.assertTrue(result.returncode == 2 and refusal in result.stdout,
                                        f"not refused so ({result.returncode}):\n{result.stdout}")
                        self.assertTrue(not os.path.exists(out), "a package was made")
                        continue
                    self.assertTrue(result.returncode == 0, f"refused ({result.returncode}):\n"
                                    f"{result.stdout}")
                    files = packaged(engine, out)
                    name = "PelBoot_VQ.fwu" if engine == "swupdate" else "firmware.fwu"
                    self.assertTrue(files.get(name) == harness.FIXTURE.fwu_bytes,
                                    f"the package does not carry the file: {sorted(files)}")
                    self.assertTrue(files.get(name + ".sig") == signatures["good"],
                                    f"the package does not carry its signature: {sorted(files)}")
                    os.remove(out)

    def test_signature_keyed_pelfwu(self):
        """The makers of a release built with the maker's keys check the
        signature with its pelfwu, which holds the keys the gateways'
        pelstation holds: one that holds is packaged without --maker-key;
        another maker's, or none, is refused as a file pelupdate would not
        accept."""
        if not harness.ARGS.keyed_gateway:
            self.skipTest("no --keyed-gateway given")
        gateway = harness.ARGS.keyed_gateway
        for engine in harness.ARGS.engines:
            folder = self.folder(engine)
            other_key, _ = openssl_key(folder, "other")
            fwu = os.path.join(folder, "firmware.fwu")
            signatures = {}
            for name, key in (("good", harness.ARGS.maker_key), ("foreign", other_key)):
                shutil.copyfile(harness.FIXTURE.fwu, fwu)
                harness.run_tool(harness.ARGS.pelfwu, "sign", fwu, "--key", key, "--force")
                with open(fwu + ".sig", "rb") as f:
                    signatures[name] = f.read()
            for what, signature, accepted in (("signed by a key of the release", "good", True),
                                              ("another maker's", "foreign", False),
                                              ("no signature", None, False)):
                with self.subTest(engine=engine, case=what):
                    if os.path.exists(fwu + ".sig"):
                        os.remove(fwu + ".sig")
                    if signature is not None:
                        with open(fwu + ".sig", "wb") as f:
                            f.write(signatures[signature])
                    out = os.path.join(folder, "out.pkg")
                    command = self.command(engine, fwu, out)
                    command[0] = os.path.join(gateway, os.path.basename(command[0]))
                    result = run_maker(command)
                    if not accepted:
                        self.assertTrue(result.returncode == 2 and
                                        f"{fwu}: not an update file pelupdate accepts" in result.stdout,
                                        f"not refused so ({result.returncode}):\n{result.stdout}")
                        self.assertTrue(not os.path.exists(out), "a package was made")
                        continue
                    self.assertTrue(result.returncode == 0, f"refused ({result.returncode}):\n"
                                    f"{result.stdout}")
                    files = packaged(engine, out)
                    name = "PelBoot_VQ.fwu" if engine == "swupdate" else "firmware.fwu"
                    self.assertTrue(files.get(name + ".sig") == signatures["good"],
                                    f"the package does not carry the signature: {sorted(files)}")
                    os.remove(out)

    def test_version_of_the_packaged_file(self):
        """The file is rewritten (the next build's, version 3.1) while the
        maker runs, just after it read a version: the package names the
        version of the file it carries, whichever that is."""
        for engine in harness.ARGS.engines:
            with self.subTest(engine=engine):
                folder = self.folder(engine)
                fwu = os.path.join(folder, "firmware.fwu")
                shutil.copyfile(harness.FIXTURE.fwu, fwu)
                payload = os.path.join(folder, "next.bin")
                with open(payload, "wb") as f:
                    f.write(harness.FIXTURE.payload[::-1])
                next_fwu = os.path.join(folder, "next.fwu")
                harness.run_tool(harness.ARGS.pelfwu, "pack", payload, "3.1", "-o", next_fwu)
                # od, which reads the version, rewrites the file the first time.
                shims = os.path.join(folder, "shims")
                os.makedirs(shims)
                with open(os.path.join(shims, "od"), "w") as f:
                    f.write(f"#!/bin/sh\n'{shutil.which('od')}' \"$@\"\nstatus=$?\n"
                            f"[ -e '{folder}/rewritten' ] || {{ cp '{next_fwu}' '{fwu}'; "
                            f": >'{folder}/rewritten'; }}\nexit $status\n")
                os.chmod(os.path.join(shims, "od"), 0o755)
                env = dict(os.environ, PATH=shims + os.pathsep + os.environ["PATH"])
                out = os.path.join(folder, "out.pkg")
                result = run_maker(self.command(engine, fwu, out), env=env)
                self.assertTrue(result.returncode == 0, f"refused ({result.returncode}):\n{result.stdout}")
                self.assertTrue(os.path.exists(os.path.join(folder, "rewritten")), "od was never run")
                files = packaged(engine, out)
                carried = files["PelBoot_VQ.fwu" if engine == "swupdate" else "firmware.fwu"]
                version = f"{carried[-4]}.{carried[-3]}"
                if engine == "swupdate":
                    named = files["sw-description"].decode()
                    self.assertTrue(f'version = "{version}";' in named,
                                    f"the file carried is {version}; sw-description says:\n{named}")
                else:
                    listing = harness.run_tool("mender-artifact", "read", out)
                    self.assertTrue(f"Name: pelboot-{version}\n" in listing,
                                    f"the file carried is {version}; the artifact says:\n{listing}")

    def test_hardware_revisions_as_given(self):
        """make-swu --hardware puts the revision into sw-description as the
        one string it is: quotes and backslashes escaped, never syntax. A
        gateway of that exact revision takes the image (swupdate --check);
        one of a revision the text merely contains does not."""
        if "swupdate" not in harness.ARGS.engines:
            self.skipTest("SWUpdate not chosen")
        folder = self.folder("swupdate")
        cases = [  # (revision, as sw-description writes it, a revision that must not match)
            ('9.9", "1.0', r'"9.9\", \"1.0"', "1.0"),
            ("rev/2&b\\c", r'"rev/2&b\\c"', "rev/2"),
        ]
        for revision, written, other in cases:
            with self.subTest(revision=revision):
                out = os.path.join(folder, "out.swu")
                result = run_maker(self.command("swupdate", harness.FIXTURE.fwu, out,
                                                "--hardware", revision))
                self.assertTrue(result.returncode == 0, f"refused ({result.returncode}):\n{result.stdout}")
                description = packaged("swupdate", out)["sw-description"].decode()
                self.assertTrue(f"hardware-compatibility = [ {written} ];" in description,
                                f"sw-description says:\n{description}")
                for board, accepted in ((revision, True), (other, False)):
                    status, log = self.swupdate_check(folder, out, f"{harness.HARDWARE.split(':')[0]}:{board}")
                    self.assertTrue((status == 0) == accepted,
                                    f"revision {board!r}: swupdate --check ended {status}:\n{log}")
                os.remove(out)
        # A line end or other control character is no revision: refused.
        out = os.path.join(folder, "out.swu")
        result = run_maker(self.command("swupdate", harness.FIXTURE.fwu, out, "--hardware", "1.0\n2.0"))
        self.assertTrue(result.returncode == 2 and "--hardware" in result.stdout and
                        "control character" in result.stdout,
                        f"not refused so ({result.returncode}):\n{result.stdout}")
        self.assertTrue(not os.path.exists(out), "a package was made")

    @staticmethod
    def swupdate_check(folder, swu, hardware):
        """swupdate --check of the image, as a gateway of `hardware` runs it,
        in a sandbox of its own; its exit status and log."""
        case = os.path.join(folder, "check")
        os.makedirs(os.path.join(case, "tmp"), exist_ok=True)
        env = dict(os.environ, TMPDIR=os.path.join(case, "tmp"))
        result = subprocess.run(["unshare", "-m", "--propagation", "private", "--", "sh", "-c", SANDBOX,
                                 "sandbox", case, "swupdate", "-c", "-i", swu, "-k",
                                 harness.FIXTURE.cert, "-H", hardware],
                                stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True, env=env,
                                stdin=subprocess.DEVNULL, timeout=120)
        return result.returncode, result.stdout

    def test_device_types_as_given(self):
        """make-mender-artifact -t takes each device type as given: a
        wildcard stays one (never the names of files that match it), and
        a type with a blank stays one type."""
        if "mender" not in harness.ARGS.engines:
            self.skipTest("Mender not chosen")
        folder = self.folder("mender")
        for name in ("pelgw-a", "pelgw-b"):
            with open(os.path.join(folder, name), "w"):
                pass
        out = os.path.join(folder, "out.mender")
        result = run_maker([maker("make-mender-artifact"), harness.FIXTURE.fwu, "-t", "pelgw*",
                            "-t", "board two", "-o", out], cwd=folder)
        self.assertTrue(result.returncode == 0, f"refused ({result.returncode}):\n{result.stdout}")
        with tarfile.open(out) as artifact:
            header = tarfile.open(fileobj=artifact.extractfile("header.tar.gz"))
            info = header.extractfile("header-info").read().decode()
        types = json.loads(info)["artifact_depends"]["device_type"]
        self.assertTrue(types == ["pelgw*", "board two"], f"the artifact names the types {types}")
