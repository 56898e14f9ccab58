#!/usr/bin/env python3
"""Doxygen input filter for the CPU runtime's headers: their authors write plain // comments, as
in the rest of hostrt, and this turns the ones that describe a declaration into documentation.

A run of // lines directly above a declaration at namespace or class scope becomes its /// block,
a trailing // on such a declaration its ///<, and the comment at the top of the file the file's
description. Comments inside function bodies, above #include or namespace lines and in macro
bodies stay plain. Characters Doxygen would take for commands or HTML are escaped outside `code`
spans. Line numbers are kept, so Doxygen's locations stay true.

Usage: comment_filter.py FILE (the result goes to standard output)
"""

import re
import sys

SCOPE_WORDS = re.compile(r"\b(namespace|struct|class|union|enum)\b")
NOT_DOCUMENTED = re.compile(r"^\s*(#\s*(include|pragma|endif|else|elif|if|undef)|namespace\b|\}|$)")
SPECIAL = re.compile(r"([\\@<>&#%$])")


def escape(text):
    parts = text.split("`")
    # Even parts are outside code spans; a backtick without its pair is plain text.
    unpaired = len(parts) % 2 == 0
    out = SPECIAL.sub(r"\\\1", parts[0])
    for i, part in enumerate(parts[1:], 1):
        if unpaired and i == len(parts) - 1:
            out += "\\`" + SPECIAL.sub(r"\\\1", part)
        elif i % 2 == 1:
            out += "`" + part
        else:
            out += "`" + SPECIAL.sub(r"\\\1", part)
    return out


def code_part(line):
    """The line's code without string or character literals (for brace counting) and where its
    // comment starts (None without one)."""
    out, i, quote = [], 0, None
    while i < len(line):
        c = line[i]
        if quote:
            if c == "\\":
                i += 2
                continue
            if c == quote:
                quote = None
        elif c in "\"'":
            quote = c
        elif line.startswith("//", i):
            return "".join(out), i
        else:
            out.append(c)
        i += 1
    return "".join(out), None


def filter_lines(lines):
    out = list(lines)
    scopes = []  # True for a declaration scope (namespace, class), False for code
    in_macro = False
    pending = []  # indices of the // run just above the current line
    seen_code = False
    for n, line in enumerate(lines):
        stripped = line.strip()
        declaration_scope = all(scopes)
        if in_macro or stripped.startswith("#define"):
            if not in_macro and pending and declaration_scope:
                document(out, lines, pending)
            in_macro = line.rstrip().endswith("\\")
            pending = []
            seen_code = True
            continue
        if stripped.startswith("//"):
            if not stripped.startswith(("///", "//!")):
                pending.append(n)
            continue
        if pending and not seen_code and not stripped:
            # The file's own description, above everything but #pragma once.
            document(out, lines, pending, file_comment=True)
        elif pending and declaration_scope and not NOT_DOCUMENTED.match(line):
            document(out, lines, pending)
        pending = []
        if stripped and not stripped.startswith("#pragma"):
            seen_code = True
        code, comment_at = code_part(line)
        if (declaration_scope and comment_at is not None and code.strip()
                and not code.rstrip().endswith(("{", ":")) and not code.strip().startswith("}")
                and not line.startswith(("///", "//!"), comment_at)):
            out[n] = line[:comment_at] + "///< " + escape(line[comment_at + 2:].strip()) + "\n"
        for c in code:
            if c == "{":
                scopes.append(bool(SCOPE_WORDS.search(code)) and declaration_scope)
            elif c == "}" and scopes:
                scopes.pop()
    return out


def document(out, lines, indices, file_comment=False):
    for n in indices:
        line = lines[n]
        at = line.index("//")
        out[n] = (line[:at] + "///" + escape(line[at + 2:].rstrip("\n"))).rstrip() + "\n"
    if file_comment:
        # \file takes the rest of its line as a file name, so it goes last.
        out[indices[-1]] = out[indices[-1]].rstrip("\n") + " \\file\n"


if __name__ == "__main__":
    if len(sys.argv) != 2:
        print(__doc__.strip().splitlines()[-1], file=sys.stderr)
        sys.exit(2)
    with open(sys.argv[1], encoding="utf-8") as f:
        sys.stdout.write("".join(filter_lines(f.readlines())))
