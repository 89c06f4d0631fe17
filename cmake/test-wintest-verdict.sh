#!/bin/sh
# The verdict on a run of vortan-wintest.exe (cmake/wintest-verdict.sh)
# for a table of runs: only a real run with every step passed is a pass; a
# missing or partial summary, failed steps, a guest or Wine that ended
# without the program's report, and the program's own exit code 77 fail.
# usage: test-wintest-verdict.sh WORK_FOLDER
here=$(dirname "$0")
dir=$1
mkdir -p "$dir" || exit 1
bad=0
# exit code | output lines (\n between them; Wine's console writes \r\n) |
# expected verdict
while IFS='|' read -r rc text want; do
  printf "$text" >"$dir/out"
  sh "$here/wintest-verdict.sh" "$rc" "$dir/out" >/dev/null
  got=$?
  if [ "$got" -ne "$want" ]; then
    echo "exit code $rc, output '$text': verdict $got, expected $want"
    bad=1
  fi
done <<'TABLE'
0|PASS  Ping\n25 passed, 0 failed\n|0
0|PASS  Ping\n1 passed, 0 failed\n|0
0|PASS  Ping\r\n25 passed, 0 failed\r\n|0
0||1
0|PASS  Ping\nPASS  Attach\n|1
0|0 passed, 0 failed\n|1
0|24 passed, 1 failed\n|1
0|25 passed, 0 failed\n24 passed, 1 failed\n|1
0|25 passed, 0 failed, 3 skipped\n|1
1|24 passed, 1 failed\n|1
1|25 passed, 0 failed\n|1
3|FAIL  Ping: the call did not return within 20 s\n|3
77|25 passed, 0 failed\n|1
77||1
125|run-in-vm: the guest ended without reporting the exit code\n|125
TABLE
[ "$bad" -eq 0 ] && echo "every verdict as expected"
exit "$bad"
