#!/bin/sh
# Runs vortan-wintest.exe (beside vortan.dll and the host library DLL) under
# Wine, in its own prefix, without a display and with Wine's debug output
# off. Exits 77, which CTest reports as skipped, where the run is not
# possible: the kernel cannot run i386 executables (Wine's 32-bit loader is
# one), or Wine with its 32-bit part is not installed.
# usage: run-wintest.sh WINTEST_EXE PREFIX_FOLDER
set -u
exe=$1 prefix=$2
here=$(dirname "$0")

skip() {
  echo "vortan-wintest skipped: $*"
  exit 77
}

reason=$(sh "$here/i386-probe.sh" "$prefix-probe") || skip "$reason"
command -v wine >/dev/null 2>&1 || skip "wine is not installed (scripts/install-deps installs wine and wine32:i386 where the kernel runs i386 code)"
if command -v dpkg-query >/dev/null 2>&1 &&
   ! dpkg-query -W -f='${Status}' wine32:i386 2>/dev/null | grep -q "install ok installed"; then
  skip "wine32:i386 is not installed (scripts/install-deps installs it where the kernel runs i386 code)"
fi

unset DISPLAY WAYLAND_DISPLAY
export WINEPREFIX="$prefix" WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml="
export WINEARCH=win32
mkdir -p "$prefix"
cd "$(dirname "$exe")" || exit 1
wine "./$(basename "$exe")"
rc=$?
# The prefix's wineserver belongs to this run: stop it.
wineserver -k >/dev/null 2>&1 || true
# A failure must never read as a skip.
[ "$rc" -eq 77 ] && rc=1
exit "$rc"
