#!/bin/sh
# Succeeds when this machine runs i386 executables natively, as Wine's 32-bit
# loader needs; otherwise prints the reason and fails. It builds and runs a
# tiny 32-bit program (gcc -m32). i386 programs that run only through
# qemu-i386 registered with binfmt_misc do not count: Wine does not start
# under the emulator.
# usage: i386-probe.sh WORK_FOLDER
dir=$1
mkdir -p "$dir" || exit 1
printf 'int main(void) { return 0; }\n' >"$dir/probe.c"
if ! gcc -m32 "$dir/probe.c" -o "$dir/probe" >/dev/null 2>&1; then
  echo "gcc -m32 cannot build the i386 probe (g++-multilib missing?)"
  exit 1
fi
if ! out=$("$dir/probe" 2>&1); then
  out=$(printf '%s' "$out" | tail -1)
  echo "this kernel cannot run i386 executables (${out##*: })"
  exit 1
fi
for entry in /proc/sys/fs/binfmt_misc/qemu-i386 /proc/sys/fs/binfmt_misc/qemu-i386-static; do
  if [ -r "$entry" ] && head -1 "$entry" | grep -qx enabled; then
    echo "i386 executables run only through qemu-i386 ($entry), where Wine does not start"
    exit 1
  fi
done
