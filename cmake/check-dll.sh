#!/bin/sh
# Reads the tables of vortan.dll with objdump -p and fails unless the export
# table is exactly Driver, every import from the host library is by ordinal
# with exactly the expected ordinals, and every other import is a system DLL.
# Then reads the disassembly (objdump -d): Driver and the two timer
# callbacks take one 4-byte argument, so every return of theirs must be
# "ret $0x4" under stdcall (the callee removes the argument) and a plain
# "ret" under cdecl (the caller does).
# usage: check-dll.sh OBJDUMP DLL HOST_LIBRARY_DLL "ORDINALS" stdcall|cdecl
set -eu
objdump=$1 dll=$2 hostlib=$3 ordinals=$4 convention=$5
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
# Every return of a function, as its operand ("-" for a plain ret).
returns() {
  printf '%s\n' "$disassembly" | awk -v name="$1" '
    /^[0-9a-f]+ <.*>:$/ {
      label = $2; sub(/^</, "", label); sub(/>:$/, "", label); sub(/@[0-9]+$/, "", label)
      on = (label == name); if (on) found = 1; next
    }
    on {
      for (i = 2; i <= NF; ++i) {
        if ($i == "ret" || $i == "retl") { print (i < NF ? $(i + 1) : "-"); break }
      }
    }
    END { if (!found) print "missing" }'
}

case "$convention" in
  stdcall) want_ret='$0x4' ;;
  cdecl) want_ret='-' ;;
  *) fail "the convention must be stdcall or cdecl, not $convention" ;;
esac
disassembly=$("$objdump" -d --no-show-raw-insn "$dll")
for fn in _Driver __ZN6vortan12ReplyTimeoutEi __ZN6vortan13TransmitCycleEi; do
  rets=$(returns "$fn")
  [ "$rets" != "missing" ] || fail "$fn is not in the disassembly (are the symbols stripped?)"
  [ -n "$rets" ] || fail "$fn has no ret instruction"
  for r in $rets; do
    [ "$r" = "$want_ret" ] ||
      fail "$fn returns with '$(echo "ret $r" | sed 's/ -$//')', which is not $convention: every return must be '$(echo "ret $want_ret" | sed 's/ -$//')'"
  done
done

echo "vortan.dll: $convention returns in Driver, ReplyTimeout and TransmitCycle;"
echo "vortan.dll: exports Driver only; $hostlib by ordinals $got; other imports: $(printf '%s\n' "$imports" | awk -v h="$host_upper" 'toupper($1) != h { print $1 }' | sort -u | tr '\n' ' ')"
