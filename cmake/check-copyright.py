#!/usr/bin/env python3
"""Checks the Debian copyright file of vortan-host.

usage: check-copyright.py COPYRIGHT SOURCE_TREE

- It is in the machine-readable format (copyright-format 1.0): a header
  paragraph with Format, and a License for the package as a whole, GPL-3+
  (the program links GNU readline).
- Every licence a paragraph names has its text, in that paragraph or in a
  stand-alone License paragraph.
- Every library compiled into the program from its headers carries its
  notice: the headers the host program's sources include with <...> are
  looked up in the Debian packages that hold them (dpkg -S); for a package
  that is not a shared library's development package (whose library the
  package depends on and which ships its own copyright file), the holders
  of its copyright file's "Files: *" paragraph must appear in ours.

Exit 0 when everything holds; otherwise 1, each fault on a line.
"""
import glob
import os
import re
import subprocess
import sys

# Development packages of libraries the program links as shared libraries
# (or the compiler's and the kernel's headers): not embedded.
LINKED = re.compile(r"^(libc6-dev|libstdc\+\+-\d+-dev|libgcc-\d+-dev|linux-libc-dev|"
                    r"libreadline-dev|libmodbus-dev|libsystemd-dev|libmicrohttpd-dev|libncurses-dev|"
                    r"libtinfo-dev)$")


def paragraphs(text):
    out = []
    for block in re.split(r"\n\s*\n", text.strip()):
        fields, key = {}, None
        for line in block.split("\n"):
            if line.startswith((" ", "\t")) and key:
                fields[key] += "\n" + line.strip()
            elif ":" in line:
                key, value = line.split(":", 1)
                fields[key.strip()] = value.strip()
        out.append(fields)
    return out


def license_names(value):
    first = value.split("\n", 1)[0]
    return [n.strip() for n in re.split(r"\s+(?:and|or)\s+|,", first) if n.strip()]


def embedded_packages(source):
    headers = set()
    for path in glob.glob(os.path.join(source, "host", "**", "*.*"), recursive=True):
        if not path.endswith((".cpp", ".h", ".hpp", ".c")):
            continue
        with open(path, encoding="utf-8", errors="replace") as f:
            for m in re.finditer(r'^\s*#\s*include\s*<([^>]+)>', f.read(), re.M):
                headers.add(m.group(1))
    packages = {}
    for header in sorted(headers):
        candidates = [p for p in glob.glob("/usr/include/" + header) +
                      glob.glob("/usr/include/*/" + header) if os.path.isfile(p)]
        if not candidates:
            continue  # the C++ standard library's headers (no /usr/include file)
        r = subprocess.run(["dpkg", "-S", os.path.realpath(candidates[0])],
                           capture_output=True, text=True)
        if r.returncode != 0:
            r = subprocess.run(["dpkg", "-S", candidates[0]], capture_output=True, text=True)
        if r.returncode != 0:
            continue
        package = r.stdout.split(":", 1)[0].split(",")[0].strip()
        if not LINKED.match(package):
            packages.setdefault(package, header)
    return packages


def holders(package):
    path = "/usr/share/doc/%s/copyright" % package
    if not os.path.exists(path):
        return None
    with open(path, encoding="utf-8", errors="replace") as f:
        for p in paragraphs(f.read()):
            if p.get("Files", "").split() == ["*"] and "Copyright" in p:
                return [h.strip() for h in p["Copyright"].split("\n") if h.strip()]
    return None


def main():
    if len(sys.argv) != 3:
        print(__doc__.strip(), file=sys.stderr)
        return 2
    with open(sys.argv[1], encoding="utf-8") as f:
        text = f.read()
    problems = []
    paras = paragraphs(text)
    header = paras[0]
    if not header.get("Format", "").startswith(
            "https://www.debian.org/doc/packaging-manuals/copyright-format/1.0"):
        problems.append("the header paragraph has no copyright-format 1.0 Format field")
    if license_names(header.get("License", "")) != ["GPL-3+"]:
        problems.append("the package as a whole is not under GPL-3+ (header License: %r)"
                        % header.get("License"))
    texts = {p["License"].split("\n", 1)[0].strip() for p in paras[1:]
             if "License" in p and "Files" not in p and "\n" in p["License"]}
    for p in paras:
        if "License" not in p:
            continue
        own_text = "\n" in p["License"] and "Files" in p
        for name in license_names(p["License"]):
            if name not in texts and not own_text:
                problems.append("licence %s has no text" % name)
    if "rights reserved" in text.lower().replace("\n", " ") and "Files: *\n" in text:
        for p in paras:
            if p.get("Files") == "*" and "rights reserved" in p.get("License", "").lower():
                problems.append("Files: * is 'all rights reserved'")
    flat = " ".join(text.split())
    found = embedded_packages(sys.argv[2])
    if not found:
        problems.append("no embedded library found from the sources' includes")
    for package, header_name in sorted(found.items()):
        names = holders(package)
        if names is None:
            problems.append("%s (<%s>): no copyright file of the package to compare with"
                            % (package, header_name))
            continue
        missing = [h for h in names if " ".join(h.split()) not in flat]
        if missing:
            problems.append("%s (<%s>) is compiled in, its notice is missing: %s"
                            % (package, header_name, "; ".join(missing)))
        else:
            print("%s (<%s>): %s" % (package, header_name, "; ".join(names)))
    for problem in problems:
        print(problem)
    return 1 if problems else 0


if __name__ == "__main__":
    sys.exit(main())
