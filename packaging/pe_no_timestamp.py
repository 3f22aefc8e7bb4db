#!/usr/bin/env python3
"""Sets the link time stamps in a Windows executable to zero, as GNU ld's
--no-insert-timestamp leaves them: the COFF header's and those of the debug
directory entries. LLVM's linker as the Zig toolchain drives it writes the
time of the link there, and a release must not depend on when it was built.

Usage: pe_no_timestamp.py FILE.exe
"""
import struct
import sys

from pe_file import DEBUG_DIRECTORY, PeFile

DEBUG_ENTRY_SIZE = 28  # each entry's TimeDateStamp is its second field


def main(path):
    try:
        pe = PeFile(path)
    except ValueError as e:
        sys.exit(str(e))
    data = bytearray(pe.data)
    struct.pack_into("<I", data, pe.time_stamp_at, 0)
    rva, size = pe.directories[DEBUG_DIRECTORY]
    if size:
        at = pe.offset(rva)
        for entry in range(at, at + size, DEBUG_ENTRY_SIZE):
            struct.pack_into("<I", data, entry + 4, 0)
    with open(path, "r+b") as f:
        f.write(data)


if __name__ == "__main__":
    main(sys.argv[1])
