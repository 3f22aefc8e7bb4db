"""Reads the project's Markdown pages (docs/) into blocks, for the manual
pages and the archives' plain-text guides made from them. Only the Markdown
the pages use: headings, paragraphs, lists (one level, continuation lines
indented), fenced code, tables and HTML comments (markers).
"""
import re

# A list item: "- text" or "1. text".
ITEM = re.compile(r"^\s*(?:- |(\d+)\. )(.*)$")
COMMENT = re.compile(r"^<!--\s*(.*?)\s*-->$")


class Block:
    def __init__(self, kind, text="", level=0, number=None, lines=None, rows=None, info=""):
        self.kind = kind          # heading, para, item, code, table, comment
        self.text = text          # heading, para, item: the text on one line; comment: its words
        self.level = level        # heading: 1 to 3
        self.number = number      # item: its number, or None for a bullet
        self.lines = lines or []  # code: its lines
        self.rows = rows or []    # table: its rows of cells, header first
        self.info = info          # code: the fence's language


def split_row(line):
    cells = line.strip().strip("|").split("|")
    return [c.strip() for c in cells]


def blocks(text):
    """The page's blocks, in order."""
    out = []
    lines = text.split("\n")
    i = 0
    while i < len(lines):
        line = lines[i]
        stripped = line.strip()
        if not stripped:
            i += 1
            continue
        if stripped.startswith("```"):
            info = stripped[3:].strip()
            body = []
            i += 1
            while i < len(lines) and not lines[i].strip().startswith("```"):
                body.append(lines[i])
                i += 1
            out.append(Block("code", lines=body, info=info))
            i += 1
            continue
        m = COMMENT.match(stripped)
        if m:
            out.append(Block("comment", text=m.group(1)))
            i += 1
            continue
        m = re.match(r"^(#{1,3}) (.*)$", line)
        if m:
            out.append(Block("heading", text=m.group(2).strip(), level=len(m.group(1))))
            i += 1
            continue
        if stripped.startswith("|"):
            rows = []
            while i < len(lines) and lines[i].strip().startswith("|"):
                cells = split_row(lines[i])
                if not all(re.fullmatch(r":?-+:?", c) for c in cells):
                    rows.append(cells)
                i += 1
            out.append(Block("table", rows=rows))
            continue
        m = ITEM.match(line)
        if m:
            indent = len(line) - len(line.lstrip())
            parts = [m.group(2)]
            i += 1
            # Continuation lines are indented under the item's text.
            while (i < len(lines) and lines[i].strip() and lines[i].startswith(" " * (indent + 2))
                   and not ITEM.match(lines[i].strip()) and not lines[i].strip().startswith("```")
                   and not lines[i].strip().startswith("<!--")):
                parts.append(lines[i].strip())
                i += 1
            out.append(Block("item", text=" ".join(parts), level=indent,
                             number=int(m.group(1)) if m.group(1) else None))
            continue
        parts = [stripped]
        i += 1
        while i < len(lines):
            s = lines[i].strip()
            if (not s or s.startswith(("```", "|", "#", "<!--")) or ITEM.match(lines[i])):
                break
            parts.append(s)
            i += 1
        out.append(Block("para", text=" ".join(parts)))
    return out


# Inline Markdown: `code`, **bold**, [text](target).
INLINE = re.compile(r"`([^`]+)`|\*\*([^*]+)\*\*|\[([^\]]+)\]\(([^)\s]+)\)")


def inline(text, code, bold, link, plain):
    """`text` with each inline element rendered by the given functions."""
    out = []
    at = 0
    for m in INLINE.finditer(text):
        out.append(plain(text[at:m.start()]))
        if m.group(1) is not None:
            out.append(code(m.group(1)))
        elif m.group(2) is not None:
            out.append(bold(m.group(2)))
        else:
            out.append(link(m.group(3), m.group(4)))
        at = m.end()
    out.append(plain(text[at:]))
    return "".join(out)


# An option item of a reference page: "- `--name VALUE`, `-n`: what it does".
OPTION_ITEM = re.compile(r"^((?:`-[^`]*`(?:, )?)+):\s*(.*)$")


def option_names(item_text):
    """The option names an item defines, or [] when it defines none."""
    m = OPTION_ITEM.match(item_text)
    if not m:
        return []
    names = []
    for span in re.findall(r"`([^`]+)`", m.group(1)):
        word = span.split()[0].split("=")[0]
        if re.fullmatch(r"--?[A-Za-z][A-Za-z0-9-]*", word):
            names.append(word)
    return names
