#!/bin/sh
# The shared module must define exactly one dynamic symbol: Driver.
set -eu
lib="$1"
defined=$(nm -D --defined-only "$lib" | awk '{print $NF}' | sort)
if [ "$defined" != "Driver" ]; then
  echo "exported symbols of $lib:"
  echo "$defined"
  echo "expected exactly: Driver"
  exit 1
fi
echo "$lib exports Driver and nothing else"
