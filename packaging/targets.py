"""The release's targets, read from targets.txt beside this file (its header
says what each column means)."""
import collections
import os

Target = collections.namedtuple("Target", "name toolchain archive arch machine tested")
TABLE = os.path.join(os.path.dirname(os.path.abspath(__file__)), "targets.txt")


def targets(tested=None):
    """Every target in the table's order; with `tested`, those tested so."""
    rows = []
    with open(TABLE) as f:
        for line in f:
            fields = line.split()
            if not fields or fields[0].startswith("#"):
                continue
            if len(fields) != 6:
                raise ValueError(f"{TABLE}: not six fields: {line!r}")
            name, toolchain, archive, arch, machine, how = fields
            if archive not in ("zip", "tar.gz"):
                raise ValueError(f"{TABLE}: {name}: unknown archive kind {archive}")
            rows.append(Target(name, toolchain, archive, arch, int(machine, 16),
                               frozenset(how.split(",")) - {"-"}))
    return [t for t in rows if tested is None or tested in t.tested]


def target(name):
    (found,) = [t for t in targets() if t.name == name]
    return found


def windows(t):
    return t.archive == "zip"


def archive_name(t, version):
    return f"pelupdate-{version}-{t.name}.{t.archive}"
