#!/usr/bin/env python3
"""Writes the copy of a Markdown document that a release ships: the
passages meant for this repository's developers left out.

A developers' passage lies between the HTML comments <!-- developers -->
and <!-- /developers --> (invisible where the Markdown is rendered). On
lines of their own the two markers take their lines with them, and one of
the blank lines around the passage; inside a line (or a paragraph) exactly
the text from the first marker to the end of the second goes, so a
leading space belongs inside the markers.

usage: shipped-doc.py [--crlf] IN OUT
--crlf: CRLF line ends (the Win32 release's text files).
Exit 0 with OUT written; 1 with IN:LINE: reason when a marker is not
closed, closed without being opened, or nested (OUT is then not written).
"""
import os
import re
import sys

MARKER = re.compile(r"<!-- (/?)developers -->")


def strip(text, name):
    """Returns TEXT without its developers' passages; raises ValueError
    with NAME:LINE: reason on a marker out of place."""
    def line_of(pos):
        return text.count("\n", 0, pos) + 1

    spans = []
    opened = None
    for m in MARKER.finditer(text):
        if m.group(1) == "":
            if opened is not None:
                raise ValueError("%s:%d: <!-- developers --> inside the passage opened on line %d"
                                 % (name, line_of(m.start()), line_of(opened.start())))
            opened = m
        else:
            if opened is None:
                raise ValueError("%s:%d: <!-- /developers --> without <!-- developers -->"
                                 % (name, line_of(m.start())))
            spans.append((opened.start(), m.end()))
            opened = None
    if opened is not None:
        raise ValueError("%s:%d: <!-- developers --> never closed by <!-- /developers -->"
                         % (name, line_of(opened.start())))

    out = []
    pos = 0
    for start, end in spans:
        line_start = text.rfind("\n", 0, start) + 1
        line_end = text.find("\n", end)
        line_end = len(text) if line_end < 0 else line_end + 1
        if text[line_start:start].strip() == "" and text[end:line_end].strip() == "":
            # A passage of whole lines: the lines go, and the blank line
            # after it when one stands before it too (or it opens the text).
            out.append(text[pos:line_start])
            so_far = "".join(out)
            blank_before = so_far == "" or so_far.endswith("\n\n")
            next_end = text.find("\n", line_end)
            next_line = text[line_end:len(text) if next_end < 0 else next_end + 1]
            if blank_before and next_line.strip() == "" and next_line != "":
                line_end += len(next_line)
            pos = line_end
        else:
            out.append(text[pos:start])
            pos = end
    out.append(text[pos:])
    return "".join(out)


def main():
    args = sys.argv[1:]
    crlf = bool(args) and args[0] == "--crlf"
    if crlf:
        args = args[1:]
    if len(args) != 2:
        print(__doc__.strip(), file=sys.stderr)
        return 2
    source, target = args
    with open(source, encoding="utf-8", newline="") as f:
        text = f.read().replace("\r\n", "\n")
    try:
        shipped = strip(text, source)
    except ValueError as e:
        print(e, file=sys.stderr)
        return 1
    if crlf:
        shipped = shipped.replace("\n", "\r\n")
    # Written beside the target and renamed, so that a build never sees a
    # half-written copy.
    partial = target + ".part"
    with open(partial, "w", encoding="utf-8", newline="") as f:
        f.write(shipped)
    os.replace(partial, target)
    return 0


if __name__ == "__main__":
    sys.exit(main())
