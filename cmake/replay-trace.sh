#!/bin/sh
# Replays traces recorded by another build on the native module.
# usage: replay-trace.sh NATIVE_VORTAN_HOST TRACE...
# Exits 77 (skipped) when the native vortan-host has not been built, 1 when
# a trace is missing or a replay diverges.
host=$1
shift
if [ ! -x "$host" ]; then
  echo "replay-trace skipped: no native vortan-host at $host (build the native preset first)"
  exit 77
fi
rc=0
for trace in "$@"; do
  if [ ! -f "$trace" ]; then
    echo "replay-trace: no trace $trace: the recording did not run"
    rc=1
    continue
  fi
  "$host" trace show "$trace" | head -1
  "$host" trace replay "$trace" || rc=1
done
exit $rc
