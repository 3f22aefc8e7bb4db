"""The release's targets, read from targets.txt beside this file (its header
says what each column means), checked against the architectures they run on
(arches.txt) and the ways each can be tested (tested.txt).

As a program, for the scripts:
  targets.py rows [TESTED]   the rows of targets.txt (with TESTED, those
                             tested so), fields separated by one space
  targets.py packages        what this machine installs to test the targets'
                             architectures (arches.txt's "packages")
"""
import collections
import os
import subprocess
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
Target = collections.namedtuple("Target", "name toolchain archive arch machine tested")
TABLE = os.path.join(HERE, "targets.txt")
ARCHES = os.path.join(HERE, "arches.txt")
TESTED = os.path.join(HERE, "tested.txt")
Arch = collections.namedtuple(
    "Arch", "debian uname triplet machine qemu_system board cpu kernel qemu_user packages")


def table(path, columns, rest=False):
    """The rows of a table: lists of `columns` fields (with `rest`, the last
    one takes the rest of the line); comments and empty lines left out."""
    rows = []
    with open(path) as f:
        for line in f:
            fields = line.split(None, columns - 1) if rest else line.split()
            if not fields or fields[0].startswith("#"):
                continue
            if len(fields) != columns:
                raise ValueError(f"{path}: not {columns} fields: {line!r}")
            rows.append([x.strip() for x in fields])
    return rows


def arches():
    """{Debian name: Arch}; "-" is None."""
    found = {}
    for fields in table(ARCHES, len(Arch._fields)):
        a = Arch(*[None if x == "-" else x for x in fields])
        a = a._replace(packages=a.packages.split(",") if a.packages else [])
        found[a.debian] = a
    for a in found.values():
        if a.machine not in found:
            raise ValueError(f"{ARCHES}: {a.debian}: its machine {a.machine} is not one of the table")
    return found


def host_arch():
    return subprocess.run(["dpkg", "--print-architecture"], capture_output=True, text=True,
                          check=True).stdout.strip()


def tested_words():
    """{word: the Debian architectures it can test}."""
    known = arches()
    words = {}
    for word, runs, _ in table(TESTED, 3, rest=True):
        if runs == "host":
            host = host_arch()
            supported = {a.debian for a in known.values() if host in (a.debian, a.machine)}
        elif runs.replace("-", "_") in Arch._fields:
            column = runs.replace("-", "_")
            supported = {a.debian for a in known.values() if getattr(a, column)}
        else:
            supported = set(runs.split(","))
            unknown = supported - set(known)
            if unknown:
                raise ValueError(f"{TESTED}: {word}: no architecture {', '.join(sorted(unknown))} in {ARCHES}")
        words[word] = supported
    return words


def targets(tested=None):
    """Every target in the table's order; with `tested`, those tested so. A
    row on an architecture arches.txt lacks, or asking for a way of testing
    tested.txt lacks or that cannot run on its architecture, is an error."""
    known = arches()
    words = None
    rows = []
    for fields in table(TABLE, 6):
        name, toolchain, archive, arch, machine, how = fields
        if archive not in ("zip", "tar.gz"):
            raise ValueError(f"{TABLE}: {name}: unknown archive kind {archive}")
        if arch not in known:
            raise ValueError(f"{TABLE}: {name}: the architecture {arch} is not in {ARCHES}")
        ways = frozenset(how.split(",")) - {"-"}
        if ways:
            words = words or tested_words()
        for way in sorted(ways):
            if way not in words:
                raise ValueError(f"{TABLE}: {name}: no way of testing called {way} in {TESTED}")
            if arch not in words[way]:
                raise ValueError(f"{TABLE}: {name}: {way} cannot test {arch} programs (it tests "
                                 f"{', '.join(sorted(words[way]))}: {TESTED})")
        rows.append(Target(name, toolchain, archive, arch, int(machine, 16), ways))
    return [t for t in rows if tested is None or tested in t.tested]


def target(name):
    (found,) = [t for t in targets() if t.name == name]
    return found


def windows(t):
    return t.archive == "zip"


def archive_name(t, version):
    return f"pelupdate-{version}-{t.name}.{t.archive}"


def main(argv):
    try:
        if argv[:1] == ["rows"] and len(argv) <= 2:
            with open(TABLE) as f:
                lines = {line.split()[0]: " ".join(line.split()) for line in f
                         if line.split() and not line.startswith("#")}
            for t in targets(argv[1] if len(argv) == 2 else None):
                print(lines[t.name])
        elif argv == ["packages"]:
            known = arches()
            used = {t.arch for t in targets()}
            used |= {known[a].machine for a in used}
            print(" ".join(dict.fromkeys(p for a in sorted(used) for p in known[a].packages)))
        else:
            sys.exit(__doc__)
    except ValueError as e:
        sys.exit(str(e))


if __name__ == "__main__":
    main(sys.argv[1:])
