#!/usr/bin/env python3
"""Docs that cannot drift: each check reads the docs and the built programs
and fails on the first difference it can name.

  options   every option in a command's --help is in its reference page, and
            every option the reference lists is in that --help
  links     every relative link of README.md, CHANGELOG.md and docs/ leads to
            a file, and an anchor to one of its headings
  examples  every shell example in the docs is either marked not runnable
            (with why) or run here: pelfwu's on a file made here, the bench's
            and the simulator's against the simulated adapters
  texts     the archives' README.txt made from the guides: every target of
            packaging/targets.txt named, at most 160 lines, the keys' part
            only with keys
  manuals   the manual pages made from the reference pages: groff reads them
            without a warning, and every option of the page is in its manual
  times     no page but the figures carries hand-copied step times; the test
            command's own, when given, were written

Usage: doc_check.py --build DIR [--step-times FILE] [--root DIR] [CHECK...]
"""
import argparse
import os
import re
import shutil
import subprocess
import sys
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(os.path.dirname(HERE))
sys.path.insert(0, os.path.join(ROOT, "packaging"))
import doc_blocks  # noqa: E402
import targets  # noqa: E402

ARGS = None
failures = []


def fail(message):
    failures.append(message)
    print(f"FAIL {message}")


def read(path):
    with open(os.path.join(ARGS.root, path), encoding="utf-8") as f:
        return f.read()


def pages():
    """Every Markdown page a reader is pointed to, relative to the root."""
    found = ["README.md", "CHANGELOG.md"]
    for folder, _, files in os.walk(os.path.join(ARGS.root, "docs")):
        found += [os.path.relpath(os.path.join(folder, f), ARGS.root) for f in files if f.endswith(".md")]
    return sorted(found)


# ---- options ----

OPTION = re.compile(r"(?<![\w-])(--?[A-Za-z][A-Za-z0-9-]*)")


def help_options(text):
    """The options a help text names. Quoted commands of other programs
    (`openssl pkeyutl -sign -rawin`) are not this program's."""
    text = re.sub(r"`[^`]*`", "", text)
    return set(OPTION.findall(text))


def section_options(page, heading=None):
    """The options the page's items define: under the ### section `heading`
    only, or outside every ### section when heading is "", or anywhere when
    None."""
    found, current = set(), ""
    for b in doc_blocks.blocks(read(page)):
        if b.kind == "heading":
            current = b.text if b.level == 3 else ""
        elif b.kind == "item" and (heading is None or current == heading):
            found |= set(doc_blocks.option_names(b.text))
    return found


def run_help(command):
    """A program's help: its output, whatever its status (a shell script
    prints its usage on the error stream with status 2)."""
    done = subprocess.run(command, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True,
                          timeout=60, env=dict(os.environ, LC_ALL="C"))
    if not done.stdout.strip():
        fail(f"{' '.join(command)} printed no help")
    return done.stdout


def compare(what, page, heading, helped, documented):
    for name in sorted(helped - documented):
        fail(f"{what}: {name} is in the --help output but not in {page}"
             + (f" (section {heading})" if heading else ""))
    for name in sorted(documented - helped):
        fail(f"{what}: {page} lists {name}"
             + (f" (section {heading})" if heading else "") + ", which its --help does not name")


def subcommands(usage, program):
    # The commands are those of the usage lines, the first block of the help:
    # the prose below it may well say "pelfwu was built with".
    block = usage.strip().split("\n\n", 1)[0]
    return sorted(set(re.findall(rf"^\s*(?:[Uu]sage:\s*)?{program} ([a-z][a-z-]*)", block, re.M)))


def check_options():
    build = ARGS.build
    for program, page in (("pelfwu", "docs/reference/pelfwu.md"),
                          ("pelstation", "docs/reference/pelstation.md")):
        exe = os.path.join(build, program)
        top = run_help([exe, "--help"])
        # The program's own help names options of its commands too: each must
        # be somewhere on the page.
        for name in sorted(help_options(top) - section_options(page)):
            fail(f"{program} --help: {name} is not in {page}")
        # The page's top-level options are the program's own.
        for name in sorted(section_options(page, "") - help_options(top)):
            fail(f"{page} lists {name} at the top level, which {program} --help does not name")
        commands = subcommands(top, program)
        if not commands:
            fail(f"{program} --help names no command")
        documented = {b.text for b in doc_blocks.blocks(read(page)) if b.kind == "heading" and b.level == 3}
        for command in commands:
            if command not in documented:
                fail(f"{program} {command}: no section '### {command}' in {page}")
                continue
            compare(f"{program} {command}", page, command,
                    help_options(run_help([exe, command, "--help"])),
                    section_options(page, command))
        for command in sorted(documented - set(commands)):
            fail(f"{page} has a section for {program} {command}, which {program} --help does not name")
    # The gateway's makers print their usage when asked for help.
    for maker in ("make-mender-artifact", "make-swu"):
        page = "docs/reference/gateway-files.md"
        compare(maker, page, maker,
                help_options(run_help(["sh", os.path.join(ARGS.root, "gateway", maker), "--help"])),
                section_options(page, maker))
    # The page's launcher.
    page = "docs/reference/launchers.md"
    compare("serve.py", page, None,
            help_options(run_help([sys.executable, os.path.join(ARGS.root, "web/launcher/serve.py"),
                                   "--help"])),
            section_options(page, None))


# ---- links ----

def slug(heading):
    """The anchor a heading gets where Markdown is rendered (GitHub's rule)."""
    text = doc_blocks.inline(heading, lambda c: c, lambda b: b, lambda t, u: t, lambda p: p)
    text = re.sub(r"[^\w\- ]", "", text.lower())
    return text.replace(" ", "-")


def anchors(page):
    return {slug(b.text) for b in doc_blocks.blocks(read(page)) if b.kind == "heading"}


LINK = re.compile(r"\[[^\]]+\]\(([^)\s]+)\)")


def check_links():
    for page in pages():
        for target in LINK.findall(read(page)):
            if re.match(r"^[a-z]+:", target):
                continue  # another site: not this tree's to keep
            path, _, anchor = target.partition("#")
            resolved = os.path.normpath(os.path.join(os.path.dirname(page), path)) if path else page
            if not os.path.exists(os.path.join(ARGS.root, resolved)):
                fail(f"{page}: link to {target}: no file {resolved}")
                continue
            if anchor and resolved.endswith(".md") and anchor not in anchors(resolved):
                fail(f"{page}: link to {target}: {resolved} has no heading for #{anchor}")


# ---- examples ----

MARK = re.compile(r"^example:\s*(run\s+(?P<kind>[a-z-]+)(?:;\s*expect\s+\"(?P<expect>[^\"]+)\")?"
                  r"|not run:\s*(?P<why>\S.*))$")
SHELL = {"sh", "bash", "shell", "console"}


def examples():
    """(page, kind, expect, code) of every shell example, in order; a block
    without its mark fails."""
    found = []
    for page in pages():
        page_blocks = doc_blocks.blocks(read(page))
        for k, b in enumerate(page_blocks):
            if b.kind != "code" or b.info.split()[:1] and b.info.split()[0] not in SHELL:
                continue
            if not b.info:
                fail(f"{page}: a code block without a language: mark it sh (and its example) or text")
                continue
            before = page_blocks[k - 1] if k else None
            m = MARK.match(before.text) if before is not None and before.kind == "comment" else None
            if not m:
                fail(f"{page}: a shell example without '<!-- example: run KIND -->' or "
                     f"'<!-- example: not run: WHY -->' before it: {b.lines[0] if b.lines else ''}")
                continue
            if m.group("kind"):
                found.append((page, m.group("kind"), m.group("expect"), "\n".join(b.lines)))
    return found


def pelfwu(*args, cwd):
    subprocess.run([os.path.join(ARGS.build, "pelfwu"), *args], cwd=cwd, check=True,
                   stdout=subprocess.DEVNULL)


def prepare(kind, folder):
    """The folder and environment an example of this kind runs in."""
    build = os.path.abspath(ARGS.build)
    # What an example leaves in a temporary folder stays in its own.
    env = dict(os.environ, PATH=build + os.pathsep + os.environ["PATH"], LC_ALL="C", TMPDIR=folder)
    env.pop("PELSIM_ADAPTERS", None)
    # The examples meet the simulated adapters only, never a tty of this machine.
    os.mkdir(os.path.join(folder, ".no-sysfs"))
    env["PEL_SYSFS_ROOT"] = os.path.join(folder, ".no-sysfs")
    if kind == "pelfwu":
        # A payload of the test's own, 5 blocks and a bit.
        with open(os.path.join(folder, "firmware.bin"), "wb") as f:
            f.write(bytes((i * 7 + 3) % 256 for i in range(2600)))
    elif kind == "bench":
        # The bench's adapters, as the guide names them, each with a quick device.
        with open(os.path.join(folder, "firmware.bin"), "wb") as f:
            f.write(bytes((i * 5 + 1) % 256 for i in range(2048)))
        pelfwu("pack", "firmware.bin", "2.1", cwd=folder)
        os.remove(os.path.join(folder, "firmware.bin"))
        adapters = [("FT1A2B3C", "Bench cable 1"), ("FT4D5E6F", "Bench cable 2"),
                    ("FT7G8H9I", "GPS receiver")]
        with open(os.path.join(folder, "adapters.txt"), "w") as f:
            for serial, description in adapters:
                with open(os.path.join(folder, f"{serial}.txt"), "w") as s:
                    s.write("erase_ms 20\nprogram_ms 1\n")
                f.write(f"{serial} {serial}.txt {description}\n")
        # The adapters' list lies outside the bench's folder, which the
        # examples fill with their own files.
        env.update(PELSIM_ADAPTERS=os.path.join(folder, "adapters.txt"),
                   LD_LIBRARY_PATH=os.path.join(build, "sim"))
    elif kind == "pelstation-sim":
        # The example is written for a clone whose native build is build/.
        os.symlink(build, os.path.join(folder, "build"))
    else:
        return None
    return env


def check_examples():
    folders = {}
    try:
        for page, kind, expect, code in examples():
            key = (page, kind)
            if key not in folders:
                folders[key] = tempfile.mkdtemp(prefix=f"doc-example-{kind}-")
                folders[key + ("env",)] = prepare(kind, folders[key])
            folder, env = folders[key], folders[key + ("env",)]
            if env is None:
                fail(f"{page}: example kind '{kind}' is not one this check runs "
                     "(pelfwu, bench, pelstation-sim)")
                continue
            done = subprocess.run(["bash", "-e", "-o", "pipefail", "-c", code], cwd=folder, env=env,
                                  stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True,
                                  timeout=300)
            first = code.strip().split("\n")[0]
            if done.returncode != 0:
                fail(f"{page}: the example beginning '{first}' ended with status {done.returncode}:\n"
                     + done.stdout[-3000:])
            elif expect and expect not in done.stdout:
                fail(f"{page}: the example beginning '{first}' did not print '{expect}':\n"
                     + done.stdout[-3000:])
            else:
                print(f"ok   {page}: example ({kind}) '{first}'")
    finally:
        for key, folder in folders.items():
            if len(key) == 2:
                shutil.rmtree(folder, ignore_errors=True)


# ---- texts ----

def check_texts():
    import readme_text
    names = [t.name for t in targets.targets()]
    with tempfile.TemporaryDirectory() as folder:
        keys = os.path.join(folder, "MAKER-KEYS.txt")
        fingerprint = "ab" * 32
        with open(keys, "w") as f:
            f.write(f"These programs write only update files signed by one of these keys\n\n"
                    f"{fingerprint} maker.pub.pem\n")
        for system in ("windows", "linux", "web"):
            for with_keys in (False, True):
                what = f"README.txt ({system}{', keys' if with_keys else ''})"
                text = readme_text.make(system, "9.9.9", keys if with_keys else None)
                for name in names if system != "web" else []:
                    if name not in text:
                        fail(f"{what}: the target {name} of packaging/targets.txt is not named")
                lines = text.count("\n")
                if lines > readme_text.MAX_LINES:
                    fail(f"{what}: {lines} lines, more than {readme_text.MAX_LINES}")
                if ("SIGNED UPDATE FILES" in text) != with_keys or (fingerprint in text) != with_keys:
                    fail(f"{what}: the part on signed update files must come with keys, and only then")
                for message in (("FirmWare update OK.", "Hex-file error.", "Data exchange error.",
                                 "Update-file not found.", "Exit.", "Firmware update terminated by user.")
                                if system != "web" else ("127.0.0.1:47615", "MAKER-KEYS.txt")):
                    if message not in text:
                        fail(f"{what}: the closing message '{message}' is not explained")
                print(f"ok   {what}: {lines} lines")


# ---- manuals ----

def check_manuals():
    import manpage
    if not shutil.which("groff"):
        fail("groff is not installed: the manual pages cannot be checked")
        return
    made = 0
    for page in sorted(os.listdir(os.path.join(ARGS.root, "docs/reference"))):
        source = os.path.join(ARGS.root, "docs/reference", page)
        with open(source, encoding="utf-8") as f:
            if not manpage.TITLE.match(f.readline().lstrip("# ").strip()):
                continue
        roff = manpage.convert(source, "9.9.9")
        done = subprocess.run(["groff", "-man", "-Tutf8", "-ww", "-z"], input=roff, text=True,
                              stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        if done.returncode != 0 or done.stderr.strip():
            fail(f"{page}: groff warns about its manual page:\n{done.stderr}")
        shown = subprocess.run(["groff", "-man", "-Tascii", "-P", "-cbou"], input=roff, text=True,
                               stdout=subprocess.PIPE).stdout
        shown = re.sub(r"-\n\s*", "-", shown)
        for name in sorted(section_options(os.path.join("docs/reference", page))):
            if not re.search(rf"(?<![\w-]){re.escape(name)}(?![\w-])", shown):
                fail(f"{page}: {name} is missing from its manual page")
        made += 1
    if made == 0:
        fail("no reference page is a manual page")
    else:
        print(f"ok   {made} manual pages")


# ---- times ----

HAND_TIMES = re.compile(r"\b\d+ min \d+ s\b|\bfrom \d+:\d\d\b|\bat \d+:\d\d\b")


def check_times():
    for page in pages():
        if page in ("docs/figures.md", "CHANGELOG.md"):
            continue
        for m in HAND_TIMES.finditer(read(page)):
            fail(f"{page}: '{m.group(0)}' looks like a step time copied by hand; the test command "
                 "writes them into build-logs/step-times.txt")
    if ARGS.step_times:
        try:
            with open(ARGS.step_times, encoding="utf-8") as f:
                lines = f.read().splitlines()
        except OSError as e:
            fail(f"{ARGS.step_times}: {e.strerror}: the test command writes its step times there")
            return
        if not any(re.match(r"^== \[\d+m\d\ds\] ", line) for line in lines):
            fail(f"{ARGS.step_times}: no step time in it")


CHECKS = {"options": check_options, "links": check_links, "examples": check_examples,
          "texts": check_texts, "manuals": check_manuals, "times": check_times}


def main():
    global ARGS
    parser = argparse.ArgumentParser()
    parser.add_argument("--build", required=True, help="the native build (pelfwu, pelstation, sim/)")
    parser.add_argument("--root", default=ROOT, help="the tree whose docs are checked")
    parser.add_argument("--step-times", help="the test command's step-times file, to check")
    parser.add_argument("checks", nargs="*", metavar="CHECK", help=", ".join(CHECKS))
    ARGS = parser.parse_args()
    ARGS.build = os.path.abspath(ARGS.build)
    for name in ARGS.checks:
        if name not in CHECKS:
            parser.error(f"no check {name}; the checks: {', '.join(CHECKS)}")
    for name in ARGS.checks or CHECKS:
        before = len(failures)
        CHECKS[name]()
        print(f"{'ok  ' if len(failures) == before else 'FAIL'} check {name}")
    if failures:
        print(f"{len(failures)} doc drifts found", file=sys.stderr)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
