#!/usr/bin/env python3
"""check-notices.py OBJDUMP NOTICES COPYRIGHT DEBUGFILE...

Every compile unit linked into the DLLs whose licence asks for its notice
carries it in NOTICES.txt. The units are the DW_TAG_compile_unit names of
the DLLs' debug files (objdump --dwarf=info). A unit of the mingw-w64
runtime (a path holding mingw-w64-crt/) is looked up in Debian's copyright
file of that runtime (COPYRIGHT, machine-readable: the last Files paragraph
whose pattern matches wins); unless its licence is public-domain, every
holder its Copyright field names must be in NOTICES. A unit of GCC's
runtime (libgcc, libstdc++) needs the GCC Runtime Library Exception named.
The project's own units need nothing. Exit 1 with the missing notices.
"""
import fnmatch
import re
import subprocess
import sys


def paragraphs(path):
    """(file patterns, holders, licence name) of each Files paragraph."""
    out = []
    with open(path, encoding="utf-8") as f:
        text = f.read()
    for block in re.split(r"\n\s*\n", text):
        fields, current = {}, None
        for line in block.splitlines():
            m = re.match(r"^([A-Za-z-]+):\s*(.*)$", line)
            if m and not line.startswith(" "):
                current = m.group(1)
                fields[current] = [m.group(2)] if m.group(2) else []
            elif current and line.startswith(" "):
                fields[current].append(line.strip())
        if "Files" not in fields:
            continue
        patterns = " ".join(fields["Files"]).split()
        holders = []
        for h in fields.get("Copyright", []):
            h = re.sub(r"^(\(c\)|©|copyright)\s*", "", h, flags=re.I)
            h = re.sub(r"^[0-9][0-9 ,\-]*\s*", "", h).strip()
            if h:
                holders.append(h)
        licence = (fields.get("License") or [""])[0].strip()
        out.append((patterns, holders, licence))
    return out


def compile_units(objdump, debug):
    run = subprocess.run([objdump, "--dwarf=info", "--dwarf-depth=1", debug],
                         capture_output=True, text=True, check=True)
    units, in_cu = [], False
    for line in run.stdout.splitlines():
        if "DW_TAG_compile_unit" in line:
            in_cu = True
        elif in_cu and "DW_AT_name" in line:
            units.append(line.split(":", 1)[1].split(")", 1)[-1].strip())
            in_cu = False
    return units


def main():
    objdump, notices_path, copyright_path = sys.argv[1:4]
    with open(notices_path, encoding="utf-8") as f:
        notices = " ".join(f.read().split())
    rules = paragraphs(copyright_path)
    missing, seen = {}, {}
    for debug in sys.argv[4:]:
        for unit in compile_units(objdump, debug):
            unit = unit.replace("\\", "/")
            if "mingw-w64-crt/" in unit:
                rel = "mingw-w64-crt/" + unit.split("mingw-w64-crt/", 1)[1]
                rule = None
                for patterns, holders, licence in rules:
                    if any(fnmatch.fnmatchcase(rel, p) for p in patterns):
                        rule = (holders, licence)
                if rule is None or rule[1].startswith("public-domain"):
                    continue
                for holder in rule[0]:
                    seen.setdefault(holder, rule[1])
                    if " ".join(holder.split()) not in notices:
                        missing.setdefault((holder, rule[1]), []).append(rel)
            elif re.search(r"(^|/)(libgcc|libstdc\+\+-v3)/", unit):
                seen.setdefault("GCC Runtime Library Exception", "GPL-3+ with the exception")
                if "GCC Runtime Library Exception" not in notices:
                    missing.setdefault(("GCC Runtime Library Exception", "GPL-3+"), []).append(unit)
    for (holder, licence), units in sorted(missing.items()):
        print("no notice of %s (%s) for %d linked units, e.g. %s"
              % (holder, licence, len(units), ", ".join(sorted(set(units))[:3])))
    if missing:
        return 1
    for holder, licence in sorted(seen.items()):
        print("%s (%s)" % (holder, licence))
    return 0


if __name__ == "__main__":
    sys.exit(main())
