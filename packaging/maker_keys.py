#!/usr/bin/env python3
"""The maker's Ed25519 public keys, for a build that checks signatures.

  maker_keys.py --source OUT.cpp KEY.pem...   the keys as maker_keys.cpp; on
                                              standard output their number and
                                              one line a key, its fingerprint
                                              and file name
  maker_keys.py --list KEY.pem...             MAKER-KEYS.txt: what the keys
                                              are for, and one line a key, its
                                              SHA-256 fingerprint and file name

Each KEY.pem is a public key as `openssl pkey -pubout` writes it (an X.509
SubjectPublicKeyInfo). A private key is refused: it never goes into a build.
So is a key that no signature can hold for (not a point on the curve, or one
of small order: the programs would refuse every file), a key given twice, and
no key at all: a build without keys is asked for with an empty PEL_MAKER_KEYS,
never with a list that came out empty. The points are judged by Zig's
standard library (maker_key_point.zig), with the pinned Zig: --zig ZIG, or
$PEL_ZIG_HOME/package/zig. Each refusal names the file; exit status 2.
The fingerprint is the SHA-256 of the key's DER form, as
`openssl pkey -pubin -in KEY.pem -outform DER | sha256sum` prints it.
"""
import base64
import hashlib
import os
import subprocess
import sys
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))

# SubjectPublicKeyInfo of an Ed25519 key (RFC 8410): this prefix, then the
# 32 key bytes.
SPKI_PREFIX = bytes.fromhex("302a300506032b6570032100")


def fail(message):
    print(f"maker_keys: {message}", file=sys.stderr)
    sys.exit(2)


def read_key(path):
    if path == "":
        fail("an empty entry in the list of keys (two ';' in a row, or one at an end)")
    try:
        with open(path, encoding="ascii") as f:
            text = f.read()
    except (OSError, UnicodeDecodeError) as e:
        fail(f"{path}: cannot be read: {e}")
    if "PRIVATE KEY-----" in text:
        fail(f"{path}: is a private key; give its public half "
             "(openssl pkey -in KEY.pem -pubout, or pelfwu keygen's .pub.pem)")
    lines = [line.strip() for line in text.splitlines()]
    try:
        start = lines.index("-----BEGIN PUBLIC KEY-----")
        end = lines.index("-----END PUBLIC KEY-----", start)
        der = base64.b64decode("".join(lines[start + 1:end]), validate=True)
    except (ValueError, base64.binascii.Error):
        fail(f"{path}: not a PEM public key")
    if len(der) != len(SPKI_PREFIX) + 32 or not der.startswith(SPKI_PREFIX):
        fail(f"{path}: not an Ed25519 public key")
    return der


def check_points(paths, keys, zig):
    """Fails naming the first key that is no usable point."""
    if zig is None:
        home = os.environ.get("PEL_ZIG_HOME")
        if not home:
            fail("no Zig to judge the keys with: give --zig ZIG or set PEL_ZIG_HOME (scripts/zig.sh)")
        zig = os.path.join(home, "package", "zig")
    cache = os.environ.get("PEL_KEY_CHECK_CACHE") or os.path.join(tempfile.gettempdir(),
                                                                    "pelupdate-key-check")
    try:
        r = subprocess.run([zig, "run", os.path.join(HERE, "maker_key_point.zig"), "--cache-dir", cache,
                            "--", *(k.hex() for k in keys)], capture_output=True, text=True)
    except OSError as e:
        fail(f"{zig}: cannot be run: {e}")
    verdicts = r.stdout.splitlines()
    if len(verdicts) != len(keys):
        fail(f"the keys could not be judged: {r.stderr.strip()}")
    for path, verdict in zip(paths, verdicts):
        if verdict != "ok":
            fail(f"{path}: not a usable Ed25519 public key ({verdict}): every signature would be refused")


def read_keys(paths, zig):
    """The keys' DER forms, each checked; fails naming the first that is not
    one to build in."""
    if not paths:
        fail("no key given; a build without keys is configured with PEL_MAKER_KEYS empty")
    ders = [read_key(p) for p in paths]
    seen = {}
    for path, der in zip(paths, ders):
        if der in seen:
            fail(f"{path}: the same key as {seen[der]}")
        seen[der] = path
    check_points(paths, [d[len(SPKI_PREFIX):] for d in ders], zig)
    return ders


def main():
    args = sys.argv[1:]
    zig = None
    if args[:1] == ["--zig"] and len(args) >= 2:
        zig, args = args[1], args[2:]
    if not args or args[0] not in ("--source", "--list") or (args[0] == "--source" and len(args) < 2):
        fail("usage: maker_keys.py [--zig ZIG] --source OUT.cpp KEY.pem... | --list KEY.pem...")
    if args[0] == "--list":
        ders = read_keys(args[1:], zig)
        print("These programs write only update files signed by one of these keys\n"
              "(PelBoot_VQ.fwu.sig beside PelBoot_VQ.fwu). Each key's fingerprint is the\n"
              "SHA-256 of its DER form: openssl pkey -pubin -in KEY.pem -outform DER | sha256sum\n")
        for path, der in zip(args[1:], ders):
            print(hashlib.sha256(der).hexdigest(), os.path.basename(path))
        return
    out, paths = args[1], args[2:]
    ders = read_keys(paths, zig)
    keys = [d[len(SPKI_PREFIX):] for d in ders]
    # What the build takes, for configure to show.
    print(f"{len(keys)} maker's key{'' if len(keys) == 1 else 's'}: update files must be signed by one")
    for path, der in zip(paths, ders):
        print(f"  {hashlib.sha256(der).hexdigest()}  {path}")
    rows = "".join(
        "    {" + ", ".join(f"0x{b:02x}" for b in key) + "},  // "
        + hashlib.sha256(SPKI_PREFIX + key).hexdigest() + "\n" for key in keys)
    text = ("// The maker's public keys this build checks update files against\n"
            "// (written by packaging/maker_keys.py from PEL_MAKER_KEYS).\n"
            '#include "image/maker_keys.h"\n\n'
            f"extern const uint8_t MAKER_KEYS[{max(len(keys), 1)}][ED25519_KEY_LENGTH] = {{\n"
            f"{rows}}};\n"
            f"extern const uint32_t MAKER_KEY_COUNT = {len(keys)};\n")
    # Rewritten only when it changes, so that a reconfigure rebuilds nothing.
    try:
        with open(out, encoding="ascii") as f:
            if f.read() == text:
                return
    except OSError:
        pass
    with open(out, "w", encoding="ascii") as f:
        f.write(text)


if __name__ == "__main__":
    main()
