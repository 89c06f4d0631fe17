#!/usr/bin/env bash
# Runs vortan-wintest.exe (beside vortan.dll and the host library DLL) under
# Wine, without a display and with Wine's debug output off: directly where
# this machine's kernel runs i386 executables (Wine's 32-bit loader is one),
# otherwise in an emulated x86-64 machine whose kernel does
# (cmake/run-in-vm.sh). Each way has a Wine prefix of its own in the build
# folder, made once and reused.
#
# Exits 77, which CTest reports as skipped, only where neither way is
# possible, and says why. Otherwise the run must be real: the test passes
# only when the program ended with exit code 0 and printed its summary
# line with steps passed and none failed. No summary line, a guest that
# died or a time limit is a failure, never a pass or a skip; an exit code
# 77 of the program itself is turned into 1.
#
# usage: run-wintest.sh WINTEST_EXE BUILD_FOLDER [MODULE_DLL]
# MODULE_DLL (default vortan.dll) is the module the program loads, a file
# beside it (vortan-trace.dll for a recording).
# VORTAN_WINE_IN_VM=1 takes the emulated machine even where Wine could run
# directly (to try the way that machines without i386 code take).
# VORTAN_WINTEST_CALL_LIMIT (seconds a call into the module may take before
# the program's watchdog ends the run) is 20 for the direct run and 120 in
# the emulated machine unless set.
set -u
exe=$(readlink -f "$1") build=$(readlink -f "$2") dll=${3:-}
here=$(dirname "$0")

skip() {
  echo "vortan-wintest skipped: $*"
  exit 77
}

installed() {
  dpkg-query -W -f='${Status}' "$1" 2>/dev/null | grep -q "install ok installed"
}

# The Wine that both ways use.
command -v wine >/dev/null 2>&1 ||
  skip "wine is not installed (scripts/install-deps installs wine and wine32:i386)"
if command -v dpkg-query >/dev/null 2>&1 && ! installed wine32:i386; then
  skip "wine32:i386 is not installed (scripts/install-deps installs it)"
fi

export WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml=" WINEARCH=win32
unset DISPLAY WAYLAND_DISPLAY
out=$build/wintest${dll:+-${dll%.dll}}.out
if [ "${VORTAN_WINE_IN_VM:-0}" = 1 ]; then
  probe="VORTAN_WINE_IN_VM=1"
  direct=1
else
  probe=$(sh "$here/i386-probe.sh" "$build/wine-probe")
  direct=$?
fi
if [ "$direct" -eq 0 ]; then
  echo "vortan-wintest: Wine runs directly on this machine"
  export WINEPREFIX="$build/wine"
  mkdir -p "$WINEPREFIX"
  (
    cd "$(dirname "$exe")" || exit 1
    wine "./$(basename "$exe")" ${dll:+"$dll"}
    rc=$?
    # The prefix's wineserver belongs to this run: stop it.
    wineserver -k >/dev/null 2>&1
    exit $rc
  ) 2>&1 | tee "$out"
  rc=${PIPESTATUS[0]}
else
  # No i386 code here: the emulated machine, if it can be had.
  command -v qemu-system-x86_64 >/dev/null 2>&1 ||
    skip "$probe, and qemu-system-x86_64 is missing for the emulated machine (scripts/install-deps installs qemu-system-x86)"
  ls /boot/vmlinuz-* >/dev/null 2>&1 ||
    skip "$probe, and no kernel for the emulated machine is in /boot (scripts/install-deps installs linux-image-amd64)"
  installed busybox-static ||
    skip "$probe, and busybox-static is missing for the emulated machine's initramfs (scripts/install-deps installs it)"
  echo "vortan-wintest: $probe; Wine runs in an emulated x86-64 machine"
  export VORTAN_WINTEST_CALL_LIMIT="${VORTAN_WINTEST_CALL_LIMIT:-120}"
  bash "$here/run-in-vm.sh" "$build" "$exe" ${dll:+"$dll"} 2>&1 | tee "$out"
  rc=${PIPESTATUS[0]}
fi

sh "$here/wintest-verdict.sh" "$rc" "$out"
