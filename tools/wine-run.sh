#!/usr/bin/env bash
# Runs one Windows test program under Wine in the project's own prefix, created on first use. Each
# clone has its own prefix (and so its own wineserver): clones tested at once on one machine would
# otherwise share named pipes and the Wine registry.
set -euo pipefail
clone=$(cd "$(dirname "$0")/.." && pwd)
export WINEDEBUG=${WINEDEBUG:--all}
export WINEPREFIX=${WINEPREFIX:-${TOLVANE_WINEPREFIX:-$HOME/.cache/tolvane/wineprefix-$(echo -n "$clone" | sha256sum | cut -c1-12)}}
# No debugger for a program that crashes: Wine's waits on a console no one reads and holds the test
# until its time-out; without it the crash ends the program at once, its output and the fault shown.
export WINEDLLOVERRIDES=${WINEDLLOVERRIDES:-mscoree,mshtml=;winedbg.exe=d}
loader=$(command -v wine64 || command -v wine || echo /usr/lib/wine/wine64)
wineserver_bin=$(command -v wineserver || echo /usr/lib/wine/wineserver64)
# --end: ends the prefix's server and every Wine process of it, once no test runs in it any more.
# Wine's helpers can outlive the programs that started them (a console host now and then, seen to
# stay for good after a run on two cores), and while one lives the server does not end either.
if [ "${1:-}" = --end ]; then
  "$wineserver_bin" -k </dev/null >/dev/null 2>&1 || true
  exit 0
fi

# Tests start in parallel: one of them creates the prefix and starts the wineserver, the others
# wait for it. The wineserver and the services Wine starts with it outlive the program; started by
# a test they would hold its output open, and CTest waits for that to close. So they are started
# here with nothing inherited, and the server stays a minute after its last program.
# Every step under the lock has a bound: the others wait for it, and a wait for the server's end
# (-w) lasts as long as any helper Wine left behind, which may be for good. A step cut short leaves
# the prefix to the next run (no system.reg yet) or to the program itself (the server starts with it).
mkdir -p "$(dirname "$WINEPREFIX")"
exec 9>"$WINEPREFIX.lock"
flock 9
bounded() { timeout -k 5 180 "$@" </dev/null >/dev/null 2>&1 || true; }
if [ ! -f "$WINEPREFIX/system.reg" ]; then
  mkdir -p "$WINEPREFIX"
  bounded "$loader" wineboot --init
  bounded "$wineserver_bin" -w
fi
if "$wineserver_bin" -p60 </dev/null >/dev/null 2>&1; then
  bounded "$loader" cmd.exe /c exit
fi
flock -u 9
exec 9>&-
# What the program writes goes through files: a helper Wine leaves behind (a console host) keeps the
# output it inherited open, and CTest would wait for that until the test's time-out.
out=$(mktemp) err=$(mktemp)
trap 'rm -f "$out" "$err"' EXIT
run() {
  set +e
  "$@" >"$out" 2>"$err"
  rc=$?
  set -e
  cat "$out"
  cat "$err" >&2
}
run "$loader" "$@"

# Under load, Wine now and then fails to start a program: the new process ends before it began,
# and CreateProcessW answers ERROR_INTERNAL_ERROR (1359), which no code of ours gives. A test case
# that failed only so says nothing of the product: when every failed case of a run shows that
# error, those cases run once more, and their second run decides.
wine_start_failures() {
  awk '
    /^\[ RUN      \] / { name = substr($0, 14); bad = 0; next }
    /os error 1359\)/ { bad = 1 }
    /^\[  FAILED  \] .* \([0-9]+ ms\)$/ { if (!bad) { other = 1 } else { names = names sep name; sep = ":" } }
    END { if (!other && names != "") print names }
  ' "$1"
}
if [ "$rc" -ne 0 ]; then
  cases=$(wine_start_failures "$out")
  if [ -n "$cases" ]; then
    echo "wine-run: Wine failed to start a program (error 1359) in each failed case; running them once more: $cases"
    run env -u GTEST_TOTAL_SHARDS -u GTEST_SHARD_INDEX GTEST_FILTER="$cases" "$loader" "$@"
  fi
fi
exit "$rc"
