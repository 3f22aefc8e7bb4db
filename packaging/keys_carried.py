#!/usr/bin/env python3
"""Whether a release's programs carry exactly the maker's keys that its
MAKER-KEYS.txt lists (none, for a release without MAKER-KEYS.txt), read back
from the built files, not from what the build was given.

  keys_carried.py DIST

Every program of every archive in DIST (pelupdate, pelfwu, pelstation; .exe
in the .zip) and the web archive's module (pelupdate.wasm) is read two ways:
- its bytes: every 32-byte run whose fingerprint (SHA-256 of the key's DER
  form) MAKER-KEYS.txt lists is found, and each listed key must be there, all
  of them in one table in the order listed;
- what it says itself, where it runs here: pelfwu --version and pelstation
  --version of the archive for this machine, and the module under Node
  (wasm_keys.mjs), each of which computes its fingerprints from the very
  table its signature check uses: exactly the listed ones, in order, or
  "maker's keys: none".
One line a program; exit status 1 when any differs, 2 when DIST cannot be
read.
"""
import hashlib
import io
import os
import platform
import shutil
import subprocess
import sys
import tarfile
import tempfile
import zipfile

HERE = os.path.dirname(os.path.abspath(__file__))
SPKI_PREFIX = bytes.fromhex("302a300506032b6570032100")
PROGRAMS = ("pelupdate", "pelfwu", "pelstation")
# The ELF machine of this computer's programs, for those that run here.
HOST_ELF_MACHINE = {"x86_64": 0x3E, "aarch64": 0xB7}.get(platform.machine())
NO_KEYS = "maker's keys: none; unsigned update files are accepted"


def listed_fingerprints(dist):
    """MAKER-KEYS.txt's fingerprints in order; none without the file."""
    path = os.path.join(dist, "MAKER-KEYS.txt")
    if not os.path.exists(path):
        return []
    with open(path, encoding="ascii") as f:
        rows = [line.split() for line in f.read().splitlines()]
    return [row[0] for row in rows if len(row) == 2 and len(row[0]) == 64]


def members(path):
    """(name, bytes) of the programs and the module in one archive."""
    wanted = {p + ".exe" for p in PROGRAMS} | set(PROGRAMS) | {"pelupdate.wasm"}
    if path.endswith(".zip"):
        with zipfile.ZipFile(path) as z:
            return [(n.rsplit("/", 1)[-1], z.read(n)) for n in z.namelist()
                    if n.rsplit("/", 1)[-1] in wanted]
    with tarfile.open(path) as t:
        return [(m.name.rsplit("/", 1)[-1], t.extractfile(m).read()) for m in t.getmembers()
                if m.isfile() and m.name.rsplit("/", 1)[-1] in wanted]


def keys_in_bytes(data, fingerprints):
    """Where each listed key's 32 bytes lie in `data`: {fingerprint: [offsets]}."""
    wanted = {bytes.fromhex(f): f for f in fingerprints}
    found = {f: [] for f in fingerprints}
    if not wanted:
        return found
    base = hashlib.sha256(SPKI_PREFIX)
    view = memoryview(data)
    for i in range(len(data) - 31):
        h = base.copy()
        h.update(view[i:i + 32])
        f = wanted.get(h.digest())
        if f is not None:
            found[f].append(i)
    return found


def bytes_verdict(data, fingerprints):
    """None when the listed keys are all there, in one table in order; else why not."""
    found = keys_in_bytes(data, fingerprints)
    missing = [f for f in fingerprints if not found[f]]
    if missing:
        return "does not carry " + ", ".join(missing)
    if fingerprints and not any(all(start + 32 * k in found[f] for k, f in enumerate(fingerprints))
                                for start in found[fingerprints[0]]):
        return "carries the keys, but not as one table in the listed order"
    return None


def reported(lines):
    """The fingerprints a --version or the module reports, or None for "none"."""
    if NO_KEYS in lines:
        return []
    return [line.strip() for line in lines if line.startswith("  ") and len(line.strip()) == 64]


def runs_here(name, data):
    return (HOST_ELF_MACHINE is not None and name in ("pelfwu", "pelstation") and data[:4] == b"\x7fELF"
            and int.from_bytes(data[18:20], "little") == HOST_ELF_MACHINE)


def said_verdict(name, data, fingerprints, scratch):
    """What the program or module says of its keys, where it can run here:
    None when it is exactly the list, else why not; "" when it cannot run."""
    path = os.path.join(scratch, name)
    with open(path, "wb") as f:
        f.write(data)
    os.chmod(path, 0o755)
    if name == "pelupdate.wasm":
        node = shutil.which("node")
        if node is None:
            return "Node is not there to run the page's module"
        r = subprocess.run([node, os.path.join(HERE, "wasm_keys.mjs"), path], capture_output=True,
                           text=True, timeout=120)
        if r.returncode != 0:
            errors = [line for line in r.stderr.splitlines() if "Error" in line][:1]
            return f"the module could not be asked ({errors[0] if errors else r.stderr.strip()})"
        said = r.stdout.split()
    elif runs_here(name, data):
        r = subprocess.run([path, "--version"], capture_output=True, text=True, timeout=60)
        lines = r.stdout.splitlines()
        if r.returncode != 0 or not any(line.startswith("maker's keys: ") for line in lines):
            first = (r.stdout.strip() or r.stderr.strip()).splitlines()[:1]
            return f"--version says nothing of its keys ({first[0] if first else 'nothing at all'})"
        said = reported(lines)
    else:
        return ""
    if said != fingerprints:
        return f"says it carries {said or 'none'}"
    return None


def main():
    if len(sys.argv) != 2:
        print("usage: keys_carried.py DIST", file=sys.stderr)
        return 2
    dist = sys.argv[1]
    fingerprints = listed_fingerprints(dist)
    archives = sorted(n for n in os.listdir(dist) if n.startswith("pelupdate-")
                      and (n.endswith(".zip") or n.endswith(".tar.gz")))
    if not archives:
        print(f"keys_carried: no archive in {dist}", file=sys.stderr)
        return 2
    print(f"== the keys MAKER-KEYS.txt lists: {', '.join(fingerprints) or 'none'}")
    wrong = asked = 0
    scratch = tempfile.mkdtemp(prefix="pel-keys-carried-")
    try:
        for archive in archives:
            found = members(os.path.join(dist, archive))
            if not found:
                print(f"{archive}: no program in it")
                wrong += 1
            for name, data in found:
                why = [w for w in (bytes_verdict(data, fingerprints),
                                   said_verdict(name, data, fingerprints, scratch)) if w]
                ran = name == "pelupdate.wasm" or runs_here(name, data)
                asked += ran
                if why:
                    wrong += 1
                    print(f"{archive}: {name}: {'; '.join(why)}")
                else:
                    print(f"{archive}: {name}: {'the listed keys' if fingerprints else 'no key'} "
                          f"({'bytes, and asked' if ran else 'bytes'})")
    finally:
        shutil.rmtree(scratch, ignore_errors=True)
    # A release without keys is told apart only by what its programs say.
    if not asked:
        print("no program of the release could be asked here")
        wrong += 1
    return 1 if wrong else 0


if __name__ == "__main__":
    sys.exit(main())
