"""Reads from a Linux ELF program what it needs of the shared libraries: the
libraries it names (DT_NEEDED) and the symbol versions it asks of each
(.gnu.version_r), as auditwheel reads them from a wheel's binaries. Plain
reading of the file: works for any machine type, runs nothing."""
import struct

SHT_DYNAMIC, SHT_GNU_VERNEED = 6, 0x6FFFFFFE
DT_NEEDED = 1


class ElfFile:
    def __init__(self, path):
        with open(path, "rb") as f:
            self.data = d = f.read()
        if d[:4] != b"\x7fELF" or d[4] not in (1, 2) or d[5] != 1:
            raise ValueError(f"{path}: not a little-endian ELF file")
        # 32-bit (armhf) or 64-bit: the words that hold addresses and sizes.
        self.wide = d[4] == 2
        self.machine = struct.unpack_from("<H", d, 18)[0]
        if self.wide:
            shoff = struct.unpack_from("<Q", d, 40)[0]
            shentsize, shnum = struct.unpack_from("<HH", d, 58)
        else:
            shoff = struct.unpack_from("<I", d, 32)[0]
            shentsize, shnum = struct.unpack_from("<HH", d, 46)
        # name, type, flags, addr, offset, size, link, info
        layout = "<IIQQQQII" if self.wide else "<IIIIIIII"
        self.sections = [struct.unpack_from(layout, d, shoff + i * shentsize)[:8] for i in range(shnum)]

    def string(self, table, at):
        start = self.sections[table][4] + at
        return self.data[start:self.data.index(b"\0", start)].decode()

    def needed_libraries(self):
        names = []
        for _, kind, _, _, offset, size, link, _ in self.sections:
            if kind == SHT_DYNAMIC:
                step, entry = (16, "<qQ") if self.wide else (8, "<iI")
                for at in range(offset, offset + size, step):
                    tag, value = struct.unpack_from(entry, self.data, at)
                    if tag == DT_NEEDED:
                        names.append(self.string(link, value))
        return names

    def version_needs(self):
        """{library: {version name, ...}} from .gnu.version_r."""
        needs = {}
        for _, kind, _, _, offset, _, link, count in self.sections:
            if kind != SHT_GNU_VERNEED:
                continue
            at = offset
            for _ in range(count):
                _, entries, file_name, aux, following = struct.unpack_from("<HHIII", self.data, at)
                versions = needs.setdefault(self.string(link, file_name), set())
                entry = at + aux
                for _ in range(entries):
                    _, _, _, name, next_aux = struct.unpack_from("<IHHII", self.data, entry)
                    versions.add(self.string(link, name))
                    entry += next_aux
                at += following
        return needs


def newest_glibc(path):
    """The newest GLIBC_x.y symbol version the program needs, as a tuple."""
    versions = [tuple(int(n) for n in v[len("GLIBC_"):].split("."))
                for names in ElfFile(path).version_needs().values()
                for v in names if v.startswith("GLIBC_") and v[len("GLIBC_"):][:1].isdigit()]
    return max(versions, default=(0,))
