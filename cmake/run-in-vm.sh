#!/usr/bin/env bash
# Runs a Windows program of a build folder under Wine inside an emulated
# x86-64 machine, for hosts whose kernel runs no i386 code (Wine's 32-bit
# loader needs it). The guest is qemu-system-x86_64 booting Debian's own
# kernel (linux-image-amd64, which has IA32 emulation) with a small
# busybox-static initramfs; this machine's /usr and /etc are mounted
# read-only over virtio-9p, so the guest runs the Wine installed here, and
# the build folder is mounted read-write at its own path.
#
# The program's output (stdout and stderr) comes back line for line, and the
# script exits with the program's exit code. When the guest does not report
# one (it died, or the time limit stopped it) the script says so and exits
# 125; it never exits 77 on its own, so a run that did not happen cannot
# read as a skip.
#
# Kept in BUILD_FOLDER/wine-vm:
#   initramfs.cpio.gz  busybox, the 9p modules and the guest's init; made
#                      again when the kernel, busybox or this script changes
#   prefix/            the Wine prefix, made once (a separate, timed boot)
#                      and reused while the installed Wine stays the same
#   console.log        the guest's kernel and init messages of the last boot
#
# usage: run-in-vm.sh [--make-prefix] BUILD_FOLDER [PROGRAM [ARGUMENT...]]
#   PROGRAM is a file inside BUILD_FOLDER; it runs with its own folder as
#   the working directory. --make-prefix only
#   makes the prefix (it is also made before a run when it is missing).
#
# Settings (environment):
#   VORTAN_VM_TIME_LIMIT         seconds for a run, boot included (600)
#   VORTAN_VM_PREFIX_TIME_LIMIT  seconds for making the prefix (900)
#   VORTAN_VM_MEMORY             guest memory in MiB (1536)
#   VORTAN_VM_CPUS               guest processors (1)
#   VORTAN_VM_ACCEL              tcg (the default) or kvm
#   VORTAN_VM_KERNEL             the guest kernel's release (default: the
#                                one linux-image-amd64 installs, else the
#                                newest /boot/vmlinuz-*)
# Variables named WINE* or VORTAN_* (other than these) are passed on to the
# program; WINEDEBUG is -all unless set.
set -uo pipefail

script=$(readlink -f "$0")
fail() {
  echo "run-in-vm: $*" >&2
  exit 125
}

make_prefix_only=0
if [ "${1:-}" = --make-prefix ]; then
  make_prefix_only=1
  shift
fi
[ $# -ge 1 ] || fail "usage: run-in-vm.sh [--make-prefix] BUILD_FOLDER [PROGRAM [ARGUMENT...]]"
build=$(readlink -f "$1") || fail "no build folder $1"
shift
[ -d "$build" ] || fail "no build folder $build"
if [ $make_prefix_only -eq 0 ]; then
  [ $# -ge 1 ] || fail "no program given"
  program=$(readlink -f "$1")
  [ -f "$program" ] || fail "no program $1"
  shift
  case $program in
    "$build"/*) ;;
    *) fail "$program is not inside the build folder $build" ;;
  esac
fi

run_limit=${VORTAN_VM_TIME_LIMIT:-600}
prefix_limit=${VORTAN_VM_PREFIX_TIME_LIMIT:-900}
memory=${VORTAN_VM_MEMORY:-1536}
cpus=${VORTAN_VM_CPUS:-1}
accel=${VORTAN_VM_ACCEL:-tcg}

# ---- what the guest needs from this machine --------------------------------

qemu=$(command -v qemu-system-x86_64) || fail "qemu-system-x86_64 is missing (package qemu-system-x86)"
busybox=/bin/busybox
[ -x "$busybox" ] && ! ldd "$busybox" >/dev/null 2>&1 ||
  fail "$busybox is missing or not static (package busybox-static)"
command -v cpio >/dev/null 2>&1 || fail "cpio is missing (package cpio)"
command -v modprobe >/dev/null 2>&1 || fail "modprobe is missing (package kmod)"
command -v wine >/dev/null 2>&1 || fail "wine is missing (packages wine, wine32:i386)"
for top in bin sbin lib lib64; do
  [ "$(readlink "/$top")" = "usr/$top" ] ||
    fail "/$top is not a link to usr/$top: the guest sees only this machine's /usr and /etc"
done

kernel=${VORTAN_VM_KERNEL:-}
if [ -z "$kernel" ]; then
  kernel=$(dpkg-query -W -f='${Depends}' linux-image-amd64 2>/dev/null |
           sed -n 's/^linux-image-\([^ ,|]*\).*/\1/p')
  [ -n "$kernel" ] && [ -r "/boot/vmlinuz-$kernel" ] ||
    kernel=$(ls /boot/vmlinuz-* 2>/dev/null | sed 's|^/boot/vmlinuz-||' | sort -V | tail -1)
fi
[ -n "$kernel" ] || fail "no kernel in /boot (package linux-image-amd64)"
vmlinuz=/boot/vmlinuz-$kernel
[ -r "$vmlinuz" ] || fail "$vmlinuz is missing or not readable (package linux-image-amd64)"
[ -d "/lib/modules/$kernel" ] || fail "no modules for $kernel in /lib/modules"

# Wine runs as root in the guest and wants its prefix owned by the user
# running it. Where qemu runs as root too, the guest sees the files as they
# are (security_model=none); otherwise the owners the guest gives its files
# are kept in extended attributes (mapped-xattr), so that root's prefix
# stays root's in the guest.
build_model=none
[ "$(id -u)" = 0 ] || build_model=mapped-xattr

state=$build/wine-vm
prefix=$state/prefix
mkdir -p "$state" || fail "cannot make $state"

# ---- the initramfs -------------------------------------------------------------

# The guest's init: loads the 9p modules, builds a root in memory from this
# machine's /usr and /etc (read-only) and the build folder (read-write, at
# its own path), runs the job of the kernel command line in it with its
# output on the second serial port, then reports the job's exit code there
# and powers off. The build folder is shared with cache=loose: with
# cache=none or cache=mmap Wine's DLL loading over 9p fails (an access
# violation in the first call into a DLL of the build folder).
init_script='#!/bin/busybox sh
/bin/busybox --install -s /bin
export PATH=/bin
mount -t proc proc /proc
mount -t sysfs sys /sys
mount -t devtmpfs dev /dev
say() { echo "vm-init: $*" >/dev/console; }
stop() { sync; poweroff -f; sleep 10; }
for m in $(cat /modules/order); do
  insmod "/modules/$m" || { say "insmod $m failed"; stop; }
done
arg() { sed -n "s/.*[ ^]$1=\([^ ]*\).*/\1/p" /proc/cmdline; }
build=$(arg vortan.build | sed "s/%20/ /g")
job=$(arg vortan.job)
r=/root
mount -t tmpfs -o mode=0755 root $r
for d in usr etc proc sys dev tmp run var/tmp root "$build"; do mkdir -p "$r/$d"; done
chmod 1777 $r/tmp $r/var/tmp
for l in bin sbin lib lib64 lib32 libx32; do ln -s usr/$l $r/$l; done
opts=trans=virtio,version=9p2000.L,msize=262144,cache=loose
mount -t 9p -o $opts,ro usr $r/usr &&
mount -t 9p -o $opts,ro etc $r/etc &&
mount -t 9p -o $opts build "$r$build" || { say "the 9p shares did not mount"; stop; }
mount -t proc proc $r/proc
mount -t sysfs sys $r/sys
mount -t devtmpfs dev $r/dev
mkdir -p $r/dev/shm $r/dev/pts
mount -t tmpfs -o mode=1777 shm $r/dev/shm
mount -t devpts devpts $r/dev/pts
stty -F /dev/ttyS1 raw -echo 2>/dev/null
say "running $job"
(chroot $r /bin/sh "$build/wine-vm/$job"; echo $? >/job-rc) </dev/null 2>&1 | cat >/dev/ttyS1
rc=$(cat /job-rc 2>/dev/null)
sync
umount $r/dev/pts $r/dev/shm $r/dev $r/sys $r/proc 2>/dev/null
umount "$r$build" || say "the build folder did not unmount"
echo "@@vortan-vm exit ${rc:-none}" >/dev/ttyS1
stop
'

# The modules for virtio-pci and 9p, in load order, each once.
modules=()
for m in virtio_pci 9pnet_virtio 9p; do
  deps=$(modprobe -S "$kernel" --show-depends "$m" 2>&1) || fail "modprobe -S $kernel --show-depends $m: $deps"
  while read -r word path _; do
    [ "$word" = insmod ] || continue
    case " ${modules[*]} " in *" $path "*) ;; *) modules+=("$path") ;; esac
  done <<<"$deps"
done

initramfs=$state/initramfs.cpio.gz
stamp=$(printf '%s\n' "$kernel" "$(stat -c %Y-%s "$vmlinuz")" "$(stat -c %Y-%s "$busybox")" \
          "${modules[@]}" "$(sha256sum <"$script")" | sha256sum | cut -d' ' -f1)
exec 9>"$state/lock"
# One build folder, one guest at a time: the prefix and the initramfs are
# its own.
flock 9 || fail "cannot lock $state/lock"
if [ ! -s "$initramfs" ] || [ "$(cat "$state/initramfs.stamp" 2>/dev/null)" != "$stamp" ]; then
  started=$(date +%s)
  tree=$(mktemp -d "$state/initramfs.XXXXXX") || fail "no temporary folder in $state"
  mkdir -p "$tree/bin" "$tree/proc" "$tree/sys" "$tree/dev" "$tree/root" "$tree/modules"
  cp "$busybox" "$tree/bin/busybox"
  printf '%s' "$init_script" >"$tree/init"
  chmod 755 "$tree/init"
  for path in "${modules[@]}"; do
    name=$(basename "$path")
    case $name in
      *.ko.xz) xz -dc "$path" >"$tree/modules/${name%.xz}" ;;
      *.ko.zst) zstd -qdc "$path" >"$tree/modules/${name%.zst}" ;;
      *.ko.gz) gzip -dc "$path" >"$tree/modules/${name%.gz}" ;;
      *) cp "$path" "$tree/modules/$name" ;;
    esac || fail "cannot copy the module $path"
    basename "$name" | sed 's/\.\(xz\|zst\|gz\)$//' >>"$tree/modules/order"
  done
  (cd "$tree" && find . | cpio -o -H newc --quiet | gzip -1) >"$initramfs.new" ||
    fail "cannot pack the initramfs"
  mv "$initramfs.new" "$initramfs"
  echo "$stamp" >"$state/initramfs.stamp"
  rm -rf "$tree"
  echo "run-in-vm: initramfs for $kernel made in $(( $(date +%s) - started )) s"
fi

# ---- one boot of the guest -----------------------------------------------------

quote() { printf "'%s'" "$(printf '%s' "$1" | sed "s/'/'\\\\''/g")"; }

qemu_pid=
reader_pid=
cleanup() {
  # timeout passes the signal on to qemu, and kills it 5 s later if need be.
  if [ -n "$qemu_pid" ]; then
    kill "$qemu_pid" 2>/dev/null
    wait "$qemu_pid" 2>/dev/null
  fi
  [ -n "$reader_pid" ] && kill "$reader_pid" 2>/dev/null
  [ -n "${job_file:-}" ] && rm -f "$job_file" "$out_file"
}
trap cleanup EXIT
trap 'echo "run-in-vm: stopped by a signal; the guest is stopped too" >&2; exit 125' INT TERM HUP

# boot LIMIT WHAT JOB_TEXT: runs JOB_TEXT (a /bin/sh script) in the guest,
# prints its output line for line, and sets job_rc to its exit code;
# returns non-zero (after saying why) when the guest reported none.
boot() {
  local limit=$1 what=$2 text=$3 name
  name=job-$$-$RANDOM
  job_file=$state/$name
  out_file=$state/$name.out
  printf '%s\n' "$text" >"$job_file"
  : >"$out_file"
  local accel_opts=(-accel tcg)
  [ "$accel" = kvm ] && accel_opts=(-accel kvm)
  # -cpu max without SMAP: with SMAP the guest kernel faults on the return
  # to Wine's 32-bit code in every process. panic=-1 with -no-reboot: a
  # guest whose init dies ends qemu at once.
  timeout -k 5 "$limit" "$qemu" -machine q35 "${accel_opts[@]}" -cpu max,-smap \
    -smp "$cpus" -m "$memory" \
    -nodefaults -no-user-config -display none -vga none -no-reboot \
    -kernel "$vmlinuz" -initrd "$initramfs" \
    -append "console=ttyS0 panic=-1 quiet loglevel=4 vortan.build=${build// /%20} vortan.job=$name" \
    -chardev "file,id=console,path=$state/console.log" -serial chardev:console \
    -chardev "file,id=out,path=$out_file" -serial chardev:out \
    -fsdev local,id=usr,path=/usr,security_model=none,readonly=on \
    -device virtio-9p-pci,fsdev=usr,mount_tag=usr \
    -fsdev local,id=etc,path=/etc,security_model=none,readonly=on \
    -device virtio-9p-pci,fsdev=etc,mount_tag=etc \
    -fsdev "local,id=build,path=$build,security_model=$build_model" \
    -device virtio-9p-pci,fsdev=build,mount_tag=build \
    </dev/null >"$state/qemu.log" 2>&1 &
  qemu_pid=$!
  local booted=$SECONDS
  # The output, line for line, while the guest runs; the exit line is the
  # guest's report, not the program's.
  tail -n +1 -s 0.2 -f --pid="$qemu_pid" "$out_file" |
    sed -u -e 's/\r$//' -e '/^@@vortan-vm exit /d' &
  reader_pid=$!
  wait "$qemu_pid"
  local qemu_rc=$?
  qemu_pid=
  wait "$reader_pid"
  reader_pid=
  local report
  report=$(sed -n 's/^@@vortan-vm exit \([0-9]*\).*/\1/p' "$out_file" | tail -1)
  rm -f "$job_file" "$out_file"
  job_file=
  # timeout exits 124 at the limit (137 when qemu needed a SIGKILL then).
  if [ "$qemu_rc" -eq 124 ] || { [ "$qemu_rc" -eq 137 ] && [ $((SECONDS - booted)) -ge "$limit" ]; }; then
    echo "run-in-vm: $what did not end within $limit s: the guest was stopped" \
         "(time limit; see $state/console.log)" >&2
    return 1
  fi
  if [ -n "$report" ]; then
    job_rc=$report
    return 0
  fi
  echo "run-in-vm: the guest ended (qemu exit code $qemu_rc) without reporting the exit code" \
       "of $what; qemu and the guest's console said:" >&2
  cat "$state/qemu.log" >&2
  tail -20 "$state/console.log" | tr -d '\r' | sed 's/^/  | /' >&2
  return 1
}

# The environment of the job: Wine's variables and the project's, quoted.
environment() {
  local name
  echo "export HOME=/root WINEPREFIX=$(quote "$prefix") WINEDEBUG=$(quote "${WINEDEBUG:--all}")"
  echo "export PATH=/usr/local/bin:/usr/bin:/usr/sbin"
  echo "unset DISPLAY WAYLAND_DISPLAY"
  while IFS='=' read -r name _; do
    case $name in
      WINEPREFIX | WINEDEBUG | VORTAN_VM_*) ;;
      WINE* | VORTAN_*) echo "export $name=$(quote "${!name}")" ;;
    esac
  done < <(compgen -e)
}

# ---- the prefix ------------------------------------------------------------

# The prefix is ready when it was made by the Wine installed now, for the
# same WINEARCH.
wine_version="$(wine --version 2>/dev/null) ${WINEARCH:-default}"
ready=$prefix/.vortan-prefix-ready
if [ "$(cat "$ready" 2>/dev/null)" != "$wine_version" ]; then
  rm -rf "$prefix"
  echo "run-in-vm: making the Wine prefix $prefix ($wine_version) in the emulated machine"
  started=$(date +%s)
  job="$(environment)
mkdir -p \"\$WINEPREFIX\" || exit \$?
wine wineboot --init || exit \$?
wineserver --wait
echo $(quote "$wine_version") >$(quote "$ready")"
  boot "$prefix_limit" "making the prefix" "$job" || exit 125
  [ "$job_rc" -eq 0 ] && [ -e "$ready" ] || {
    echo "run-in-vm: making the prefix failed (exit code $job_rc)" >&2
    exit 125
  }
  echo "run-in-vm: prefix made in $(( $(date +%s) - started )) s"
fi
[ $make_prefix_only -eq 1 ] && exit 0

# ---- the run -------------------------------------------------------------------

args=
for a in "$@"; do args="$args $(quote "$a")"; done
job="$(environment)
cd $(quote "$(dirname "$program")") || exit 125
wine $(quote "./$(basename "$program")")$args
rc=\$?
wineserver --wait
exit \$rc"
started=$(date +%s)
boot "$run_limit" "$(basename "$program")" "$job" || exit 125
echo "run-in-vm: $(basename "$program") ended with exit code $job_rc in $(( $(date +%s) - started )) s (boot included)"
exit "$job_rc"
