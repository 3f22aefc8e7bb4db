#!/usr/bin/env python3
"""Makes an archive's README.txt from the guides in docs/: the parts of each
guide between "<!-- archive: begin -->" and "<!-- archive: end -->", as plain
text, under a header that says what the archive holds. With --keys (the
release's MAKER-KEYS.txt) the guides' "<!-- archive: keys -->" parts are
added too, with the keys' fingerprints. The guides stay the one source: the
text a technician finds in the archive is theirs, of the same version.

The web archive's text (--system web) is made the same way from the parts
marked "<!-- archive: web -->" of the browser guide and troubleshooting.

Usage: readme_text.py --system windows|linux|web --version V [--keys MAKER-KEYS.txt] [-o OUT]
"""
import argparse
import os
import re
import sys
import textwrap

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
from doc_blocks import blocks, inline  # noqa: E402

ROOT = os.path.dirname(HERE)
# The guides the text is made from, in this order.
GUIDES = ["docs/technician.md", "docs/troubleshooting.md", "docs/bench.md"]
WEB_GUIDES = ["docs/browser.md", "docs/troubleshooting.md"]
WIDTH = 76
# The most lines a text may have: one a technician reads through.
MAX_LINES = 160


def plain(text):
    return text


# Whether the archive holds docs/, so that a link can name its page there.
archive_has_docs = True


def link(text, target):
    # A guide's link to another page: the page as the archive holds it.
    words = inline(text, plain, plain, link, plain)
    if re.match(r"^[a-z]+:", target) or target.startswith("#") or not archive_has_docs:
        return words
    path = target.split("#")[0]
    if not path.endswith(".md"):
        return words
    return f"{words} (docs/{os.path.normpath(path)})"


def text_of(markdown):
    return inline(markdown, plain, plain, link, plain)


def wrap(text, indent="", hanging=None):
    hanging = indent if hanging is None else hanging
    return textwrap.wrap(text, WIDTH, initial_indent=indent, subsequent_indent=hanging,
                         break_on_hyphens=False, break_long_words=False) or [indent.rstrip()]


def render(parts):
    """Plain text of the blocks: headings in capitals, lists and tables
    indented, code as it is."""
    out = []
    for k, b in enumerate(parts):
        if k and parts[k - 1].kind == "item" and b.kind != "item":
            out.append("")  # a list ends
        if b.kind == "heading":
            out += ["", "", text_of(b.text).upper(), ""]
        elif b.kind == "para":
            out += wrap(text_of(b.text)) + [""]
        elif b.kind == "item":
            lead = f"{b.number}. " if b.number is not None else "- "
            pad = " " * b.level
            out += wrap(text_of(b.text), pad + lead, pad + " " * len(lead))
        elif b.kind == "code":
            out += [""] + ["    " + c for c in b.lines] + [""]
        elif b.kind == "table":
            for row in b.rows[1:]:
                out += wrap(text_of(row[0]), "  ")
                said = [text_of(c).rstrip(".") for c in row[1:]]
                out += wrap(". ".join(c[:1].upper() + c[1:] for c in said) + ".", "      ")
            out.append("")
    return out


def marked(path, wanted):
    """The blocks of a guide between its markers of the given kinds."""
    with open(os.path.join(ROOT, path), encoding="utf-8") as f:
        page = blocks(f.read())
    taken, inside = [], None
    for b in page:
        if b.kind == "comment" and b.text.startswith("archive:"):
            word = b.text.split(":", 1)[1].strip()
            inside = None if word == "end" else word
            continue
        if inside in wanted and b.kind != "comment":
            taken.append(b)
    return taken


def fingerprints(keys):
    with open(keys, encoding="utf-8") as f:
        return [line.rstrip("\n") for line in f if re.match(r"^[0-9a-f]{64} ", line)]


def make_web(version, keys=None):
    global archive_has_docs
    archive_has_docs = False  # the web archive holds the page, not the docs
    out = [f"pelupdate {version} in the browser - replaces the main firmware of a",
           "device attached through an FTDI USB-serial cable, from a web page, with",
           "nothing installed.", "", "In this package:"]
    for name, what in (("index.html, page.css, page.js, core_worker.js, pelupdate.wasm",
                        "the page: the updater itself runs inside it"),
                       ("start-windows.cmd", "starts the page on Windows (with serve.ps1)"),
                       ("start-linux.sh", "starts the page on Linux (with serve.py; needs python3)"),
                       ("start-macos.command", "starts the page on macOS (with serve.py; needs python3)")):
        out += wrap(f"{name}: {what}", "  ", "    ")
    if keys:
        out += wrap("MAKER-KEYS.txt: the maker's keys; the page writes only files they signed",
                    "  ", "    ")
    for guide in WEB_GUIDES:
        out += render(marked(guide, {"web"}))
    if keys:
        out += ["", "", "SIGNED UPDATE FILES", ""]
        out += wrap("This page writes only update files signed by one of these keys "
                    "(MAKER-KEYS.txt): choose or drop PelBoot_VQ.fwu together with its "
                    "signature PelBoot_VQ.fwu.sig.")
        out += ["  " + k for k in fingerprints(keys)] + [""]
    return finish(out)


def finish(out):
    # No run of blank lines, none at the end.
    return re.sub(r"\n{3,}", "\n\n", "\n".join(line.rstrip() for line in out)).strip("\n") + "\n"


def make(system, version, keys=None):
    global archive_has_docs
    if system == "web":
        return make_web(version, keys)
    archive_has_docs = True
    programs = ("pelupdate.exe, pelfwu.exe, pelstation.exe" if system == "windows"
                else "pelupdate, pelfwu, pelstation")
    out = [f"pelupdate {version} - replaces the main firmware of a device attached through",
           "an FTDI USB-serial cable.", "", "In this package:"]
    out += wrap(f"{programs}: the updater, the update-file tool and the bench's batch updater",
                "  ", "    ")
    if system == "linux":
        out += wrap("gateway/: Mender and SWUpdate on a Linux gateway (gateway/README.txt)",
                    "  ", "    ")
        out += wrap("man/: manual pages (man -l man/pelstation.1)", "  ", "    ")
    out += wrap("docs/: every guide and reference of this version, for a bench without a "
                "network (start with docs/technician.md)", "  ", "    ")
    if keys:
        out += wrap("MAKER-KEYS.txt: the maker's keys; see SIGNED UPDATE FILES below",
                    "  ", "    ")
    for guide in GUIDES:
        out += render(marked(guide, {"begin"}))
    if keys:
        out += ["", "", "SIGNED UPDATE FILES", ""]
        out += render([b for guide in GUIDES for b in marked(guide, {"keys"})])
        out += wrap("This release's programs carry these keys (MAKER-KEYS.txt):")
        out += ["  " + k for k in fingerprints(keys)] + [""]
    return finish(out)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--system", choices=["windows", "linux", "web"], required=True)
    parser.add_argument("--version", required=True)
    parser.add_argument("--keys")
    parser.add_argument("-o", "--output")
    args = parser.parse_args()
    text = make(args.system, args.version, args.keys)
    lines = text.count("\n")
    if lines > MAX_LINES:
        print(f"readme_text: {lines} lines, more than {MAX_LINES}: shorten the guides' archive "
              "parts", file=sys.stderr)
        return 1
    if args.output:
        with open(args.output, "w", encoding="utf-8") as f:
            f.write(text)
    else:
        sys.stdout.write(text)
    return 0


if __name__ == "__main__":
    sys.exit(main())
