#!/usr/bin/env python3
"""Makes a manual page (man(7) roff) from a reference page of docs/reference/,
so that the page and the manual cannot differ: the reference is the one
source. The page's title names the manual page: "# pelfwu(1)".

Usage: manpage.py REFERENCE.md --version V [-o OUT]
       manpage.py --name REFERENCE.md    (prints the manual page's file name)
"""
import argparse
import os
import re
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from doc_blocks import OPTION_ITEM, blocks, inline  # noqa: E402

TITLE = re.compile(r"^([a-z][a-z0-9-]*)\((\d)\)$")


def escape(text):
    """Plain text for roff: backslashes kept, no line taken for a request."""
    return text.replace("\\", "\\e")


def code(text):
    # In a manual, a minus in an option or command must be a minus, not a
    # hyphen, so that it can be copied.
    return "\\fB" + escape(text).replace("-", "\\-") + "\\fR"


def link(text, target):
    # A link to another page keeps its words; the manual names no file of the tree.
    return inline(text, code, bold, link, escape)


def bold(text):
    return "\\fB" + escape(text) + "\\fR"


def render(text):
    return inline(text, code, bold, link, escape)


def line(text):
    """One output line; a line that begins with a dot or quote is protected."""
    return "\\&" + text if text.startswith((".", "'")) else text


def manual_name(source):
    with open(source, encoding="utf-8") as f:
        first = f.readline().strip()
    m = TITLE.match(first.lstrip("# ").strip())
    if not first.startswith("# ") or not m:
        raise SystemExit(f"manpage: {source}: the first line must be '# name(section)'")
    return m.group(1), m.group(2)


def convert(source, version):
    name, section = manual_name(source)
    with open(source, encoding="utf-8") as f:
        page = blocks(f.read())
    out = [f'.TH {name.upper()} {section} "" "pelupdate {version}" "pelupdate manual"']
    heading = ""
    for b in page[1:]:
        if b.kind == "comment":
            continue
        if b.kind == "heading":
            heading = b.text.upper()
            out.append((".SH " if b.level <= 2 else ".SS ") + '"' + escape(b.text if b.level > 2
                                                                                 else heading) + '"')
            continue
        if b.kind == "para":
            text = b.text
            if heading == "NAME":
                # "name - what": the manual's own dash, for whatis and apropos.
                text = text.replace(" - ", " \\- ", 1)
                out.append(line(escape(text).replace("\\e- ", "\\- ")))
                continue
            out.append(".PP")
            out.append(line(render(text)))
        elif b.kind == "item":
            m = OPTION_ITEM.match(b.text)
            if m:
                out.append(".TP")
                out.append(line(render(m.group(1))))
                out.append(line(render(m.group(2))))
            elif b.number is not None:
                out.append(f".IP {b.number}. 4")
                out.append(line(render(b.text)))
            else:
                out.append(".IP \\(bu 2")
                out.append(line(render(b.text)))
        elif b.kind == "code":
            out += [".PP", ".RS 4", ".nf"]
            out += [line(escape(c).replace("-", "\\-")) for c in b.lines]
            out += [".fi", ".RE"]
        elif b.kind == "table":
            for row in b.rows[1:]:
                out.append(".TP")
                out.append(line(render(row[0])))
                out.append(line(render("; ".join(row[1:]))))
    return "\n".join(out) + "\n"


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("source")
    parser.add_argument("--version", default="")
    parser.add_argument("-o", "--output")
    parser.add_argument("--name", action="store_true")
    args = parser.parse_args()
    if args.name:
        name, section = manual_name(args.source)
        print(f"{name}.{section}")
        return
    if not args.version:
        parser.error("--version is needed")
    text = convert(args.source, args.version)
    if args.output:
        with open(args.output, "w", encoding="utf-8") as f:
            f.write(text)
    else:
        sys.stdout.write(text)


if __name__ == "__main__":
    main()
