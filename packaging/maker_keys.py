#!/usr/bin/env python3
"""The maker's Ed25519 public keys, for a build that checks signatures.

  maker_keys.py --source OUT.cpp KEY.pem...   the keys as maker_keys.cpp
  maker_keys.py --list KEY.pem...             MAKER-KEYS.txt: what the keys
                                              are for, and one line a key, its
                                              SHA-256 fingerprint and file name

Each KEY.pem is a public key as `openssl pkey -pubout` writes it (an X.509
SubjectPublicKeyInfo). A private key is refused: it never goes into a build.
The fingerprint is the SHA-256 of the key's DER form, as
`openssl pkey -pubin -in KEY.pem -outform DER | sha256sum` prints it.
"""
import base64
import hashlib
import os
import sys

# SubjectPublicKeyInfo of an Ed25519 key (RFC 8410): this prefix, then the
# 32 key bytes.
SPKI_PREFIX = bytes.fromhex("302a300506032b6570032100")


def fail(message):
    print(f"maker_keys: {message}", file=sys.stderr)
    sys.exit(2)


def read_key(path):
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


def main():
    if len(sys.argv) < 3 or sys.argv[1] not in ("--source", "--list"):
        fail("usage: maker_keys.py --source OUT.cpp KEY.pem... | --list KEY.pem...")
    if sys.argv[1] == "--list":
        print("These programs write only update files signed by one of these keys\n"
              "(PelBoot_VQ.fwu.sig beside PelBoot_VQ.fwu). Each key's fingerprint is the\n"
              "SHA-256 of its DER form: openssl pkey -pubin -in KEY.pem -outform DER | sha256sum\n")
        for path in sys.argv[2:]:
            print(hashlib.sha256(read_key(path)).hexdigest(), os.path.basename(path))
        return
    out, paths = sys.argv[2], sys.argv[3:]
    keys = [read_key(p)[len(SPKI_PREFIX):] for p in paths]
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
