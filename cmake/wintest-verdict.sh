#!/bin/sh
# The verdict on one run of vortan-wintest.exe, from its exit code and its
# output: exits 0 only when the program ended with 0 and its last summary
# line has steps passed and none failed. Every other run fails, with its
# own exit code (an exit code 77 of the program becomes 1, so that a
# failure never reads as a skip to CTest), and a line saying why.
# usage: wintest-verdict.sh EXIT_CODE OUTPUT_FILE
rc=$1 out=$2
summary=$(tr -d '\r' 2>/dev/null <"$out" | grep -E '^[0-9]+ passed, [0-9]+ failed' | tail -1)
[ "$rc" -eq 77 ] && rc=1
if [ "$rc" -eq 0 ] && ! printf '%s\n' "$summary" | grep -qxE '[1-9][0-9]* passed, 0 failed'; then
  echo "vortan-wintest: the program ended with exit code 0 without reporting every step" \
       "passed (summary: ${summary:-none})"
  rc=1
fi
[ "$rc" -ne 0 ] && echo "vortan-wintest: FAILED (exit code $rc, summary: ${summary:-none})"
exit "$rc"
