#!/usr/bin/env python3
"""Reads the version resource of a Windows DLL back (python3-pefile) and
checks it: the fixed FileVersion and ProductVersion, the strings
FileVersion and ProductVersion equal to VERSION, ProductName "VORTAN", a
FileDescription that names the calling convention CONVENTION and a
LegalCopyright that names the licence, and, when FILENAME is given, the
OriginalFilename FILENAME.

usage: check-version-resource.py DLL VERSION CONVENTION [FILENAME]
Exit 0 when everything matches; otherwise 1, with each mismatch on a line.
"""
import sys

import pefile


def main():
    if len(sys.argv) not in (4, 5):
        print(__doc__.strip(), file=sys.stderr)
        return 2
    path, version, convention = sys.argv[1:4]
    filename = sys.argv[4] if len(sys.argv) == 5 else None
    pe = pefile.PE(path, fast_load=True)
    pe.parse_data_directories(
        directories=[pefile.DIRECTORY_ENTRY["IMAGE_DIRECTORY_ENTRY_RESOURCE"]])
    if not hasattr(pe, "VS_FIXEDFILEINFO") or not hasattr(pe, "FileInfo"):
        print("%s has no version resource" % path)
        return 1
    strings = {}
    for group in pe.FileInfo:
        for info in group:
            for table in getattr(info, "StringTable", []):
                for key, value in table.entries.items():
                    strings[key.decode()] = value.decode()
    problems = []
    for key in ("FileVersion", "ProductVersion"):
        if strings.get(key) != version:
            problems.append("%s is '%s', not '%s'" % (key, strings.get(key), version))
    if strings.get("ProductName") != "VORTAN":
        problems.append("ProductName is '%s', not 'VORTAN'" % strings.get("ProductName"))
    if convention not in strings.get("FileDescription", ""):
        problems.append("FileDescription '%s' does not name %s"
                        % (strings.get("FileDescription"), convention))
    if filename is not None and strings.get("OriginalFilename") != filename:
        problems.append("OriginalFilename is '%s', not '%s'"
                        % (strings.get("OriginalFilename"), filename))
    if "MIT License" not in strings.get("LegalCopyright", ""):
        problems.append("LegalCopyright '%s' does not name the MIT License"
                        % strings.get("LegalCopyright"))
    parts = [int(p) for p in version.split(".")] + [0] * 4
    fixed = pe.VS_FIXEDFILEINFO[0]
    want_ms = (parts[0] << 16) | parts[1]
    want_ls = (parts[2] << 16) | parts[3]
    for name, ms, ls in (("fixed FileVersion", fixed.FileVersionMS, fixed.FileVersionLS),
                         ("fixed ProductVersion", fixed.ProductVersionMS, fixed.ProductVersionLS)):
        if (ms, ls) != (want_ms, want_ls):
            problems.append("%s is %d.%d.%d.%d, not %s" % (
                name, ms >> 16, ms & 0xFFFF, ls >> 16, ls & 0xFFFF, version))
    for p in problems:
        print(p)
    if not problems:
        print("%s: version %s, %s; %s" % (path, version, strings["ProductName"],
                                           strings["FileDescription"]))
    return 1 if problems else 0


if __name__ == "__main__":
    sys.exit(main())
