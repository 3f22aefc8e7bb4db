#!/usr/bin/env python3
"""Sets the link time stamps in a Windows executable to zero, as GNU ld's
--no-insert-timestamp leaves them: the COFF header's and those of the debug
directory entries. LLVM's linker as the Zig toolchain drives it writes the
time of the link there, and a release must not depend on when it was built.

Usage: pe_no_timestamp.py FILE.exe
"""
import struct
import sys


def main(path):
    with open(path, "r+b") as f:
        d = bytearray(f.read())
        pe = struct.unpack_from("<I", d, 0x3C)[0]
        if d[:2] != b"MZ" or d[pe:pe + 4] != b"PE\0\0":
            sys.exit(f"{path}: not a PE file")
        struct.pack_into("<I", d, pe + 8, 0)
        sections = struct.unpack_from("<H", d, pe + 6)[0]
        optional_size = struct.unpack_from("<H", d, pe + 20)[0]
        optional = pe + 24
        magic = struct.unpack_from("<H", d, optional)[0]
        directories = optional + (96 if magic == 0x10B else 112)
        debug_rva, debug_size = struct.unpack_from("<II", d, directories + 8 * 6)
        if debug_size:
            table = optional + optional_size
            for i in range(sections):
                size, rva, raw_size, raw = struct.unpack_from("<IIII", d, table + 40 * i + 8)
                if rva <= debug_rva < rva + max(size, raw_size):
                    at = raw + debug_rva - rva
                    for entry in range(at, at + debug_size, 28):
                        struct.pack_into("<I", d, entry + 4, 0)
                    break
        f.seek(0)
        f.write(d)


if __name__ == "__main__":
    main(sys.argv[1])
