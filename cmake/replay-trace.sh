#!/bin/sh
# Replays a trace recorded by another build on the native module.
# usage: replay-trace.sh TRACE NATIVE_VORTAN_HOST
# Exits 77 (skipped) when the native vortan-host has not been built, 1 when
# the trace is missing or the replay diverges.
trace=$1 host=$2
if [ ! -x "$host" ]; then
  echo "replay-trace skipped: no native vortan-host at $host (build the native preset first)"
  exit 77
fi
if [ ! -f "$trace" ]; then
  echo "replay-trace: no trace $trace: the recording did not run"
  exit 1
fi
"$host" trace show "$trace" | head -3
exec "$host" trace replay "$trace"
