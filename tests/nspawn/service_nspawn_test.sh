#!/usr/bin/env bash
# The gateway service under a real systemd, as a user meets it: a minimal
# Debian 12 root (debootstrap minbase plus systemd, built once and cached in
# VORTAN_NSPAWN_CACHE, default /var/cache/vortan-nspawn) is booted with
# systemd-nspawn, on a throw-away overlay (--volatile=overlay: the cached
# root is never changed by a run) and a network namespace of its own; the
# package is installed in it with apt, and then:
#
#  - apt installs exactly the package and libmodbus5, libreadline8,
#    readline-common and libmicrohttpd12 (the panel's web
#    server);
#  - systemctl enable --now vortan-gateway@vortan succeeds: READY=1 came
#    (a notify unit is active only then), and its status names the virtual
#    card;
#  - a Modbus request is answered (bash's /dev/tcp inside the container);
#    a request for a coil the card does not have is answered with exception
#    0x02 and that line is in journalctl -p warning, the good request not;
#  - systemd-analyze security rates the unit's sandbox at 1.5 or below (1.2 when written);
#  - systemctl reload is refused (there is none), systemctl kill -s HUP
#    ends the gateway and systemd starts it again;
#  - a configuration error (TimeUnit = abc) leaves the unit failed after
#    one start, without restarts, with the reason in the journal; a
#    mistyped instance fails its start; so does a configuration only root
#    can read (umask 077), and port 502 without the capability; with the
#    packaged drop-in port-502.conf port 502 is served;
#  - an instance listening on an address the machine does not have yet
#    starts, and answers once the address is added;
#  - six administrator restarts in a row leave the gateway running, while
#    a gateway that keeps failing is still given up (start request repeated too quickly);
#  - an instance whose name systemd escapes (a blank) serves its file;
#  - a card's second holder is refused: a command next to a running
#    instance and a second instance on the same card, each naming the
#    holder; a refused option in NAME.env reaches journalctl -p err;
#  - an upgrade whose example configuration changed, run without a
#    terminal, asks nothing, keeps the site's configurations and restarts
#    the running instance on the new program;
#  - apt remove and a new install: the enabled instance serves again;
#  - apt purge stops it (the port no longer answers) and leaves nothing:
#    no unit, no enable link, no configuration, no file of the package.
#
# usage: service_nspawn_test.sh DEB
# Exit 0: passed; 1: a check failed; 77: skipped, the reason on the line
# "nspawn service test skipped: ...". Every wait is bounded; nothing is
# timed.
set -uo pipefail
deb=$(realpath "${1:?usage: service_nspawn_test.sh DEB}")
cache=${VORTAN_NSPAWN_CACHE:-/var/cache/vortan-nspawn}
root=$cache/bookworm-root
skip() { echo "nspawn service test skipped: $*"; exit 77; }
failed=0
pass() { echo "ok    $*"; }
fail() { echo "FAIL  $*"; failed=1; }

[ "$(id -u)" = 0 ] || skip "it needs root (debootstrap, systemd-nspawn)"
command -v systemd-nspawn >/dev/null || skip "no systemd-nspawn (package systemd-container)"
command -v debootstrap >/dev/null || skip "no debootstrap"
command -v nsenter >/dev/null || skip "no nsenter"
unshare --mount --pid --net --fork true 2>/dev/null ||
  skip "this machine lets no namespaces be made (a container without the privileges)"

# ---- the cached root ----------------------------------------------------------
if [ ! -x "$root/lib/systemd/systemd" ]; then
  # The Debian mirror apt already uses on this machine.
  mirror=$(grep -rhoE 'https?://[^ ]*/debian/?( |$)' /etc/apt/sources.list /etc/apt/sources.list.d/ 2>/dev/null |
           grep -v security | head -1 | tr -d ' ')
  mirror=${mirror:-http://deb.debian.org/debian}
  echo "building the Debian 12 root in $root from $mirror (once)"
  mkdir -p "$cache"
  rm -rf "$root.tmp"
  if ! debootstrap --variant=minbase --include=systemd,systemd-sysv bookworm "$root.tmp" "$mirror" \
        >"$cache/debootstrap.log" 2>&1; then
    tail -20 "$cache/debootstrap.log"
    skip "debootstrap could not build the root (no mirror reachable?); see $cache/debootstrap.log"
  fi
  mv "$root.tmp" "$root"
fi

work=$(mktemp -d)
machine=vortan-nspawn-$$
nspawn_pid=
cleanup() {
  if [ -n "$nspawn_pid" ] && kill -0 "$nspawn_pid" 2>/dev/null; then
    [ -n "${leader:-}" ] && timeout 20 nsenter -t "$leader" -a -- systemctl poweroff >/dev/null 2>&1
    for _ in $(seq 1 40); do kill -0 "$nspawn_pid" 2>/dev/null || break; sleep 0.5; done
    kill "$nspawn_pid" 2>/dev/null
    wait "$nspawn_pid" 2>/dev/null
  fi
  rm -rf "$work"
}
trap cleanup EXIT

# The package's dependencies go into the root's apt cache beforehand (the
# container has no network: apt takes them from the cache); the cache is
# kept for the next run.
version=$(dpkg-deb --field "$deb" Version)
cp "$deb" "$work/vortan-host_${version}_amd64.deb"
mkdir -p "$root/var/cache/vortan-test"
cp "$deb" "$root/var/cache/vortan-test/vortan-host.deb"
cp /etc/resolv.conf "$root/etc/resolv.conf" 2>/dev/null
if ! chroot "$root" apt-get install --download-only -y -qq /var/cache/vortan-test/vortan-host.deb \
      >"$work/download.log" 2>&1; then
  chroot "$root" apt-get update -qq >>"$work/download.log" 2>&1
  chroot "$root" apt-get install --download-only -y -qq /var/cache/vortan-test/vortan-host.deb \
    >>"$work/download.log" 2>&1 || { cat "$work/download.log"; skip "apt could not fetch the package's dependencies"; }
fi
rm -rf "$root/var/cache/vortan-test"

# The same package under a higher version, its example configuration
# changed: the upgrade.
dpkg-deb -R "$deb" "$work/upgrade"
sed -i "s/^Version: .*/Version: ${version}+upgrade1/" "$work/upgrade/DEBIAN/control"
echo "; changed in ${version}+upgrade1" >>"$work/upgrade/usr/share/vortan-host/vortan.ini"
dpkg-deb --root-owner-group -b "$work/upgrade" "$work/vortan-host_${version}+upgrade1_amd64.deb" >/dev/null
rm -rf "$work/upgrade"

# ---- boot ------------------------------------------------------------------------
systemd-nspawn -D "$root" --volatile=overlay --private-network --register=no --keep-unit \
  -M "$machine" --console=passive --bind-ro="$work:/srv/vortan" -b >"$work/boot.log" 2>&1 &
nspawn_pid=$!
leader=
for _ in $(seq 1 120); do
  # The container's init once it is systemd (before that, nspawn's own child
  # still sets the container up).
  leader=$(pgrep -P "$nspawn_pid" | head -1)
  [ -n "$leader" ] && [ "$(cat "/proc/$leader/comm" 2>/dev/null)" = systemd ] && break
  leader=
  kill -0 "$nspawn_pid" 2>/dev/null || break
  sleep 0.5
done
[ -n "$leader" ] || { cat "$work/boot.log"; skip "systemd-nspawn could not boot the root here"; }
# in COMMAND...: runs in the container (its namespaces, its root).
guest() { timeout 120 nsenter -t "$leader" -a -- "$@"; }
# systemd answers once its private socket is up.
state=
for _ in $(seq 1 120); do
  state=$(guest systemctl is-system-running --wait 2>&1)
  case $state in *"Failed to connect"* | offline | "") sleep 0.5 ;; *) break ;; esac
done
case $state in
  running | degraded) pass "systemd booted in the container ($state)" ;;
  *) cat "$work/boot.log"; skip "systemd did not come up in the container: $state" ;;
esac

# modbus HEXFRAME [ADDRESS [PORT]]: sends one Modbus TCP frame to
# 127.0.0.1:1502 (or ADDRESS:PORT) in the container and prints the reply's
# bytes in hex ("" when there is none).
modbus() {
  guest bash -c 'exec 3<>"/dev/tcp/$2/$3" || exit 1
              printf "$1" >&3
              timeout 10 head -c 9 <&3 | od -An -tx1 | tr -s " \n" " "' _ "$1" "${2:-127.0.0.1}" "${3:-1502}" 2>/dev/null
}
READ_IR0='\x00\x01\x00\x00\x00\x06\x01\x04\x00\x00\x00\x01'
# wait_state UNIT STATE: waits (bounded) until UNIT's ActiveState is STATE.
wait_state() {
  for _ in $(seq 1 120); do
    [ "$(prop "$1" ActiveState)" = "$2" ] && return 0
    sleep 0.5
  done
  return 1
}
unit=vortan-gateway@vortan.service
prop() { guest systemctl show -p "$2" --value "$1"; }

# ---- install -----------------------------------------------------------------------
before=$(guest dpkg-query -W -f '${Package}\n' | sort)
if out=$(guest env DEBIAN_FRONTEND=noninteractive apt-get install -y \
           "/srv/vortan/vortan-host_${version}_amd64.deb" 2>&1); then
  pass "apt-get install ./vortan-host_${version}_amd64.deb"
else
  fail "apt-get install:"; sed 's/^/      /' <<<"$out"
fi
added=$(comm -13 <(echo "$before") <(guest dpkg-query -W -f '${Package}\n' | sort) | tr '\n' ' ')
if [ "$added" = "libmicrohttpd12 libmodbus5 libreadline8 readline-common vortan-host " ]; then
  pass "apt added exactly: $added"
else
  fail "apt added: $added(expected libmicrohttpd12 libmodbus5 libreadline8 readline-common vortan-host)"
fi
if [ "$(prop "$unit" ActiveState)" = inactive ]; then
  pass "nothing started on install"
else
  fail "the gateway runs right after install: $(prop "$unit" ActiveState)"
fi

# ---- enable --now, READY, a request, the journal ------------------------------
if out=$(guest systemctl enable --now vortan-gateway@vortan 2>&1) &&
   [ "$(prop "$unit" ActiveState)" = active ]; then
  pass "systemctl enable --now vortan-gateway@vortan: active (READY=1 came)"
else
  fail "enable --now: $out; $(guest systemctl status --no-pager $unit 2>&1 | head -20)"
fi
status=$(prop "$unit" StatusText)
if [[ $status == *"virtual card"* ]]; then pass "status: $status"; else fail "status does not name the virtual card: '$status'"; fi
# Read input register 0 (fc 4), then coil 16, which the card does not have.
reply=$(modbus '\x00\x01\x00\x00\x00\x06\x01\x04\x00\x00\x00\x01')
if [[ $reply == " 00 01 00 00 00 05 01 04 02"* ]]; then
  pass "a Modbus request answered:$reply"
else
  fail "read input register 0: reply '$reply'"
fi
reply=$(modbus '\x00\x02\x00\x00\x00\x06\x01\x01\x00\x10\x00\x01')
if [[ $reply == " 00 02 00 00 00 03 01 81 02"* ]]; then
  pass "a request for a missing coil answered with exception 0x02"
else
  fail "read coil 16: reply '$reply'"
fi
warnings=
for _ in $(seq 1 40); do
  warnings=$(guest journalctl -q -p warning -u "$unit" --no-pager -o cat 2>&1)
  grep -q 'exception 0x02' <<<"$warnings" && break
  sleep 0.5
done
if grep -q 'exception 0x02' <<<"$warnings"; then
  pass "journalctl -p warning shows the exception: $(grep 'exception 0x02' <<<"$warnings" | head -1)"
else
  fail "journalctl -p warning shows no exception: $warnings"
fi
all=$(guest journalctl -q -u "$unit" --no-pager -o cat 2>&1)
if ! grep -q ' fc 4 .* ok ' <<<"$all" && grep -q 'connected' <<<"$all"; then
  pass "the journal has the clients but no line for a good request (log level connections)"
else
  fail "the journal at the service's default level:"; sed 's/^/      /' <<<"$all"
fi

# ---- the sandbox ------------------------------------------------------------------
# systemd's own rating of the unit's sandbox, 0 (tight) to 10 (open): the
# unit is held below the 1.6 of its first release (1.2 since it was tightened).
security=$(guest systemd-analyze security --no-pager "$unit" 2>&1)
exposure=$(sed -n 's/.*Overall exposure level for [^:]*: \([0-9.]*\).*/\1/p' <<<"$security")
if [ -n "$exposure" ] && awk -v e="$exposure" 'BEGIN { exit !(e <= 1.5) }'; then
  pass "systemd-analyze security: exposure $exposure"
else
  fail "systemd-analyze security: exposure '$exposure', above 1.5:"; tail -5 <<<"$security" | sed 's/^/      /'
fi

# ---- reload and hang-up ------------------------------------------------------------
if out=$(guest systemctl reload "$unit" 2>&1); then
  fail "systemctl reload succeeded, but there is no reload"
else
  pass "systemctl reload is refused: $out"
fi
pid=$(prop "$unit" MainPID)
guest systemctl kill -s HUP "$unit"
newpid=$pid
for _ in $(seq 1 60); do
  newpid=$(prop "$unit" MainPID)
  [ "$newpid" != "$pid" ] && [ "$newpid" != 0 ] && [ "$(prop "$unit" ActiveState)" = active ] && break
  sleep 0.5
done
if [ "$newpid" != "$pid" ] && [ "$newpid" != 0 ]; then
  pass "systemctl kill -s HUP: ended and started again (pid $pid, now $newpid)"
else
  fail "after systemctl kill -s HUP: $(prop "$unit" ActiveState), pid $newpid"
fi

# ---- configuration errors fail once -------------------------------------------------
guest sh -c 'sed "s/^TimeUnit = .*/TimeUnit = abc/" /etc/vortan/vortan.ini >/etc/vortan/broken.ini &&
          chmod 644 /etc/vortan/broken.ini'
guest systemctl start vortan-gateway@broken >/dev/null 2>&1
state=$(prop vortan-gateway@broken.service ActiveState)
restarts=$(prop vortan-gateway@broken.service NRestarts)
if [ "$state" = failed ] && [ "$restarts" = 0 ]; then
  pass "TimeUnit = abc: failed after one start ($(prop vortan-gateway@broken.service Result), exit $(prop vortan-gateway@broken.service ExecMainStatus))"
else
  fail "TimeUnit = abc: state $state, $restarts restarts"
fi
if guest journalctl -q -u vortan-gateway@broken --no-pager -o cat | grep -q TimeUnit; then
  pass "the reason is in the unit's journal (systemctl status shows it)"
else
  fail "no word of TimeUnit in the unit's journal"
fi
if out=$(guest systemctl enable --now vortan-gateway@typo 2>&1); then
  fail "enable --now vortan-gateway@typo returned 0"
else
  pass "enable --now vortan-gateway@typo fails: $(grep -o 'Assertion failed.*\|failed.*' <<<"$out" | head -1)"
fi
guest systemctl disable vortan-gateway@typo >/dev/null 2>&1
guest rm -f /etc/vortan/broken.ini

# A configuration only root can read (written under umask 077): the dynamic
# user cannot read it, and the unit fails once.
guest sh -c 'umask 077 && cp /etc/vortan/vortan.ini /etc/vortan/private.ini'
guest systemctl start vortan-gateway@private >/dev/null 2>&1
state=$(prop vortan-gateway@private.service ActiveState)
restarts=$(prop vortan-gateway@private.service NRestarts)
if [ "$state" = failed ] && [ "$restarts" = 0 ] &&
   guest journalctl -q -u vortan-gateway@private --no-pager -o cat | grep -qi 'permission denied'; then
  pass "a configuration of mode 0600: failed after one start, 'Permission denied' in the journal"
else
  fail "a configuration of mode 0600: state $state, $restarts restarts"
fi
guest rm -f /etc/vortan/private.ini

# Port 502: refused without the capability (failed once), served with the
# packaged drop-in.
guest sh -c 'cp /etc/vortan/vortan.ini /etc/vortan/modbus.ini &&
             echo "VORTAN_SERVE_OPTIONS=--listen 127.0.0.1:502" >/etc/vortan/modbus.env'
guest systemctl start vortan-gateway@modbus >/dev/null 2>&1
state=$(prop vortan-gateway@modbus.service ActiveState)
restarts=$(prop vortan-gateway@modbus.service NRestarts)
if [ "$state" = failed ] && [ "$restarts" = 0 ]; then
  pass "port 502 without the capability: failed after one start"
else
  fail "port 502 without the capability: state $state, $restarts restarts"
fi
guest sh -c 'mkdir -p /etc/systemd/system/vortan-gateway@modbus.service.d &&
             cp /usr/share/doc/vortan-host/examples/port-502.conf /etc/systemd/system/vortan-gateway@modbus.service.d/ &&
             systemctl daemon-reload'
if guest systemctl restart vortan-gateway@modbus >/dev/null 2>&1 &&
   [ "$(prop vortan-gateway@modbus.service ActiveState)" = active ] &&
   [[ $(guest bash -c 'exec 3<>/dev/tcp/127.0.0.1/502 || exit 1
          printf "\x00\x07\x00\x00\x00\x06\x01\x04\x00\x00\x00\x01" >&3
          timeout 10 head -c 9 <&3 | od -An -tx1 | tr -s " \n" " "' 2>/dev/null) == " 00 07 00 00 00 05 01 04 02"* ]]; then
  pass "port 502 with port-502.conf: active and answering"
else
  fail "port 502 with port-502.conf: $(prop vortan-gateway@modbus.service ActiveState); $(guest journalctl -q -u vortan-gateway@modbus --no-pager -o cat | tail -3)"
fi
guest systemctl stop vortan-gateway@modbus >/dev/null 2>&1
guest rm -f /etc/vortan/modbus.ini /etc/vortan/modbus.env

# ---- an address that comes up after the gateway started ----------------------------
# The gateway is told to serve 10.9.9.9, which the container does not have
# yet: it starts (IP_FREEBIND) and answers once the address is added.
guest sh -c 'cp /etc/vortan/vortan.ini /etc/vortan/plant.ini &&
             echo "VORTAN_SERVE_OPTIONS=--listen 10.9.9.9:1510" >/etc/vortan/plant.env'
if guest systemctl start vortan-gateway@plant >/dev/null 2>&1 &&
   [ "$(prop vortan-gateway@plant.service ActiveState)" = active ]; then
  pass "an instance on 10.9.9.9, which is not up yet: active"
else
  fail "an instance on 10.9.9.9 before the address is up: $(prop vortan-gateway@plant.service ActiveState); $(guest journalctl -q -u vortan-gateway@plant --no-pager -o cat | tail -3)"
fi
nsenter -t "$leader" -n ip addr add 10.9.9.9/32 dev lo
reply=$(modbus "$READ_IR0" 10.9.9.9 1510)
if [[ $reply == " 00 01 00 00 00 05 01 04 02"* ]]; then
  pass "10.9.9.9 added after the start: the gateway answers there"
else
  fail "10.9.9.9 added after the start: reply '$reply'"
fi
if guest journalctl -q -p warning -u vortan-gateway@plant --no-pager -o cat | grep -q 'not an address of this machine (yet)'; then
  pass "the journal warns that 10.9.9.9 was not up at the start"
else
  fail "no warning of the missing address in the journal"
fi

# ---- restarts by the administrator, and the crash-loop guard ------------------------
restarted=0
for _ in 1 2 3 4 5 6; do
  guest systemctl restart "$unit" >/dev/null 2>&1 && restarted=$((restarted + 1))
done
if [ $restarted = 6 ] && [ "$(prop "$unit" ActiveState)" = active ] &&
   [[ $(modbus "$READ_IR0") == " 00 01 00 00 00 05 01 04 02"* ]]; then
  pass "six restarts in a row: active and answering"
else
  fail "six restarts: $restarted succeeded, $(prop "$unit" ActiveState) ($(prop "$unit" Result))"
fi
# A gateway that keeps failing (exit code 1, restarted each time) is given
# up by the unit's own start limit; the drop-in only makes it fail at once
# and shortens the pause between starts.
guest sh -c 'cp /etc/vortan/vortan.ini /etc/vortan/crash.ini &&
             mkdir -p /etc/systemd/system/vortan-gateway@crash.service.d &&
             printf "[Service]\nExecStart=\nExecStart=/bin/sh -c \"exit 1\"\nRestartSec=100ms\n" \
               >/etc/systemd/system/vortan-gateway@crash.service.d/crash.conf &&
             systemctl daemon-reload'
guest systemctl start vortan-gateway@crash >/dev/null 2>&1
# (systemd 252 keeps the last run's Result, exit-code; the journal says why
# it stopped.)
wait_state vortan-gateway@crash.service failed
if [ "$(prop vortan-gateway@crash.service NRestarts)" = 20 ] &&
   guest journalctl -q -u vortan-gateway@crash --no-pager -o cat | grep -q 'Start request repeated too quickly'; then
  pass "a gateway that keeps failing is given up after 20 restarts: start request repeated too quickly"
else
  fail "a gateway that keeps failing: $(prop vortan-gateway@crash.service ActiveState), $(prop vortan-gateway@crash.service NRestarts) restarts"
fi
guest sh -c 'rm -rf /etc/systemd/system/vortan-gateway@crash.service.d /etc/vortan/crash.ini &&
             systemctl daemon-reload && systemctl reset-failed vortan-gateway@crash'

# ---- an instance name with a blank ----------------------------------------------------
guest sh -c 'cp /etc/vortan/vortan.ini "/etc/vortan/my site.ini" &&
             echo "VORTAN_SERVE_OPTIONS=--listen 127.0.0.1:1505" >"/etc/vortan/my site.env"'
if guest systemctl start 'vortan-gateway@my site' >/dev/null 2>&1 &&
   [[ $(modbus "$READ_IR0" 127.0.0.1 1505) == " 00 01 00 00 00 05 01 04 02"* ]]; then
  pass "vortan-gateway@my site serves /etc/vortan/my site.ini with my site.env"
else
  fail "vortan-gateway@my site: $(guest systemctl status --no-pager 'vortan-gateway@my site' 2>&1 | head -8)"
fi
guest systemctl stop 'vortan-gateway@my site' >/dev/null 2>&1
guest rm -f "/etc/vortan/my site.ini" "/etc/vortan/my site.env"

# ---- one process at a time drives a card ----------------------------------------------
# The virtual card takes the card's lock when its configuration says so, as
# the real card always does: a command next to a running instance, and a
# second instance, on the same card are refused, naming the holder.
guest sh -c 'sed "s/^\[VirtualCard\]/[VirtualCard]\nLock = yes/" /etc/vortan/vortan.ini >/etc/vortan/lock.ini &&
             cp /etc/vortan/lock.ini /etc/vortan/lock2.ini &&
             echo "VORTAN_SERVE_OPTIONS=--listen 127.0.0.1:1503" >/etc/vortan/lock.env &&
             echo "VORTAN_SERVE_OPTIONS=--listen 127.0.0.1:1504" >/etc/vortan/lock2.env'
guest systemctl start vortan-gateway@lock >/dev/null 2>&1
holder=$(prop vortan-gateway@lock.service MainPID)
out=$(guest vortan-host -f /etc/vortan/lock.ini -c info 2>&1); rc=$?
if [ "$(prop vortan-gateway@lock.service ActiveState)" = active ] && [ $rc = 3 ] &&
   grep -q "is in use by process $holder (/usr/bin/vortan-host --config /etc/vortan/lock.ini serve" <<<"$out"; then
  pass "vortan-host -c info beside the instance on the same card: refused (exit 3), naming it: $(grep -o 'the card at.*' <<<"$out" | head -1)"
else
  fail "vortan-host -c info beside the instance (exit $rc): $out"
fi
guest systemctl start vortan-gateway@lock2 >/dev/null 2>&1
if [ "$(prop vortan-gateway@lock2.service ActiveState)" = failed ] &&
   [ "$(prop vortan-gateway@lock2.service NRestarts)" = 0 ] &&
   guest journalctl -q -p err -u vortan-gateway@lock2 --no-pager -o cat | grep -q "is in use by process $holder"; then
  pass "a second instance on the same card: failed once, journalctl -p err names process $holder"
else
  fail "a second instance on the same card: $(prop vortan-gateway@lock2.service ActiveState); $(guest journalctl -q -u vortan-gateway@lock2 --no-pager -o cat | tail -3)"
fi
guest systemctl stop vortan-gateway@lock >/dev/null 2>&1
guest systemctl reset-failed vortan-gateway@lock2 >/dev/null 2>&1
guest rm -f /etc/vortan/lock.ini /etc/vortan/lock2.ini /etc/vortan/lock.env /etc/vortan/lock2.env

# A refused option in NAME.env is an error line of the program.
guest sh -c 'cp /etc/vortan/vortan.ini /etc/vortan/option.ini &&
             echo "VORTAN_SERVE_OPTIONS=--lissen 127.0.0.1:1506" >/etc/vortan/option.env'
guest systemctl start vortan-gateway@option >/dev/null 2>&1
errors=$(guest journalctl -q -p err -u vortan-gateway@option --no-pager -o cat 2>&1)
if [ "$(prop vortan-gateway@option.service ActiveState)" = failed ] &&
   grep -q '^vortan-host: .*--lissen' <<<"$errors"; then
  pass "a refused option in NAME.env: in journalctl -p err: $(grep -- '--lissen' <<<"$errors" | head -1)"
else
  fail "a refused option in NAME.env, journalctl -p err: $errors"
fi
guest systemctl reset-failed vortan-gateway@option >/dev/null 2>&1
guest rm -f /etc/vortan/option.ini /etc/vortan/option.env

# ---- upgrade ----------------------------------------------------------------------
# The site's configurations: the installed one edited, and one of its own.
guest sh -c 'echo "; edited by the site" >>/etc/vortan/vortan.ini'
site_before=$(guest md5sum /etc/vortan/vortan.ini /etc/vortan/plant.ini)
pid=$(prop "$unit" MainPID)
# Without a terminal and with standard input at its end, as unattended
# upgrades and configuration management run it: a question would fail it.
if out=$(guest env DEBIAN_FRONTEND=noninteractive apt-get install -y \
           "/srv/vortan/vortan-host_${version}+upgrade1_amd64.deb" </dev/null 2>&1) &&
   [ "$(guest dpkg-query -W -f '${Status} ${Version}' vortan-host)" = "install ok installed ${version}+upgrade1" ]; then
  pass "upgrade to ${version}+upgrade1 (example changed) installed, nothing asked"
else
  fail "upgrade: $(guest dpkg-query -W -f '${Status} ${Version}' vortan-host)"; sed 's/^/      /' <<<"$out"
fi
if [ "$(guest md5sum /etc/vortan/vortan.ini /etc/vortan/plant.ini)" = "$site_before" ] &&
   guest grep -q "changed in ${version}+upgrade1" /usr/share/vortan-host/vortan.ini; then
  pass "the site's configurations kept, the example updated"
else
  fail "after the upgrade the site's configurations changed, or the example did not"
fi
newpid=$(prop "$unit" MainPID)
exe=$(guest readlink "/proc/$newpid/exe" 2>&1)
if [ "$newpid" != "$pid" ] && [ "$newpid" != 0 ] && [ "$(prop "$unit" ActiveState)" = active ] &&
   [ "$exe" = /usr/bin/vortan-host ]; then
  pass "the upgrade restarted the running instance (pid $pid, now $newpid, $exe)"
else
  fail "after the upgrade: $(prop "$unit" ActiveState), pid $pid -> $newpid, exe '$exe'"
fi

# ---- remove, then install again ---------------------------------------------------
guest systemctl stop vortan-gateway@plant >/dev/null 2>&1
if guest env DEBIAN_FRONTEND=noninteractive apt-get remove -y vortan-host >/dev/null 2>&1 &&
   [ "$(prop "$unit" ActiveState)" != active ] && [ -z "$(modbus "$READ_IR0")" ]; then
  pass "apt-get remove stopped the instance"
else
  fail "after apt-get remove: $(prop "$unit" ActiveState)"
fi
guest env DEBIAN_FRONTEND=noninteractive apt-get install -y \
  "/srv/vortan/vortan-host_${version}+upgrade1_amd64.deb" </dev/null >/dev/null 2>&1
if [ "$(prop "$unit" ActiveState)" = active ] &&
   [[ $(modbus "$READ_IR0") == " 00 01 00 00 00 05 01 04 02"* ]]; then
  pass "installed again: the enabled instance serves"
else
  fail "installed again: the enabled instance is $(prop "$unit" ActiveState)"
fi
if [ "$(guest md5sum /etc/vortan/vortan.ini /etc/vortan/plant.ini)" = "$site_before" ]; then
  pass "remove and install kept the site's configurations"
else
  fail "remove and install changed the site's configurations"
fi
guest rm -f /etc/vortan/plant.ini /etc/vortan/plant.env

# ---- purge ------------------------------------------------------------------------
if out=$(guest env DEBIAN_FRONTEND=noninteractive apt-get purge -y vortan-host 2>&1); then
  pass "apt-get purge vortan-host"
else
  fail "purge:"; sed 's/^/      /' <<<"$out"
fi
units=$(guest systemctl list-units --all --plain --no-legend 'vortan-gateway@*' 2>&1)
if [ -z "$units" ]; then pass "no gateway unit left"; else fail "units left: $units"; fi
if [ -z "$(modbus '\x00\x03\x00\x00\x00\x06\x01\x04\x00\x00\x00\x01')" ]; then
  pass "port 1502 no longer answers"
else
  fail "the gateway still answers after purge"
fi
left=$(guest find / -xdev \( -path /proc -o -path /sys -o -path /srv -o -path /var/cache/apt \) -prune -o \
         \( -iname '*vortan*' -print \) 2>/dev/null)
if [ -z "$left" ]; then pass "nothing of the package left"; else fail "left after purge: $(tr '\n' ' ' <<<"$left")"; fi

if [ $failed -ne 0 ]; then echo "nspawn service test: FAILED"; exit 1; fi
echo "nspawn service test: all checks passed"
