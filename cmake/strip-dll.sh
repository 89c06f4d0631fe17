#!/bin/sh
# strip-dll.sh BUILT DLL DEBUG: the shipped DLL and its debug file from the
# DLL as linked. DEBUG gets the debug information (objcopy
# --only-keep-debug); DLL is BUILT without it and without its COFF symbol
# table (--strip-all: a Windows loader reads neither), with a debug link
# naming DEBUG's file and checksum, through which gdb finds DEBUG beside the
# DLL. scripts/package makes the release with it, and scripts/check-package
# a second build to compare with the release, byte for byte.
set -e
objcopy=${OBJCOPY:-i686-w64-mingw32-objcopy}
"$objcopy" --only-keep-debug "$1" "$3"
"$objcopy" --strip-all --add-gnu-debuglink="$3" "$1" "$2"
