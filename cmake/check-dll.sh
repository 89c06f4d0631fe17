#!/bin/sh
# Reads the tables of vortan.dll with objdump -p and fails unless the export
# table is exactly Driver, every import from the host library is by ordinal
# with exactly the expected ordinals, and every other import is a system DLL.
# usage: check-dll.sh OBJDUMP DLL HOST_LIBRARY_DLL "ORDINALS"
set -eu
objdump=$1 dll=$2 hostlib=$3 ordinals=$4
tables=$("$objdump" -p "$dll")

fail() { echo "check-dll: $*" >&2; exit 1; }

exports=$(printf '%s\n' "$tables" | awk '
  /^\[Ordinal\/Name Pointer\] Table/ { on = 1; next }
  on && NF == 0 { on = 0 }
  on { print $NF }')
[ "$exports" = "Driver" ] || fail "the export table must be exactly Driver, it is: $(echo $exports)"

# One line per import: DLL, then "ordinal N" or "name X".
imports=$(printf '%s\n' "$tables" | awk '
  /DLL Name:/ { dll = $3; next }
  /^[ \t]*$/ { if (dll != "" && seen) dll = ""; next }
  dll != "" && $1 ~ /^[0-9a-f]+$/ && NF >= 3 {
    seen = 1
    if ($3 == "<none>" && substr($1, 1, 1) == "8") print dll, "ordinal", $2
    else print dll, "name", $3
  }
  /vma:/ { seen = 0 }')
[ -n "$imports" ] || fail "no import table found"

host_upper=$(echo "$hostlib" | tr a-z A-Z)
got=$(printf '%s\n' "$imports" | awk -v h="$host_upper" 'toupper($1) == h && $2 == "ordinal" { print $3 }' | sort -n | tr '\n' ' ' | sed 's/ $//')
want=$(echo "$ordinals" | tr ' ' '\n' | sort -n | tr '\n' ' ' | sed 's/ $//')
[ "$got" = "$want" ] || fail "$hostlib must be imported by the ordinals $want; found: $got"
byname=$(printf '%s\n' "$imports" | awk -v h="$host_upper" 'toupper($1) == h && $2 == "name" { print $3 }')
[ -z "$byname" ] || fail "$hostlib imported by name: $(echo $byname)"

for lib in $(printf '%s\n' "$imports" | awk '{ print toupper($1) }' | sort -u); do
  case "$lib" in
    "$host_upper"|KERNEL32.DLL|USER32.DLL|MSVCRT.DLL|ADVAPI32.DLL|NTDLL.DLL) ;;
    *) fail "imports from $lib, which is not a system DLL" ;;
  esac
done
echo "vortan.dll: exports Driver only; $hostlib by ordinals $got; other imports: $(printf '%s\n' "$imports" | awk -v h="$host_upper" 'toupper($1) != h { print $1 }' | sort -u | tr '\n' ' ')"
