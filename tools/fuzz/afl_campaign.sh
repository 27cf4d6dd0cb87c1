#!/usr/bin/env bash
# One short coverage-guided campaign of an afl++-built fuzz target over its seeds. Fails when
# afl-fuzz cannot run the target or when it saved any crash or hang; each one is then shown with
# its bytes, the target's own report on it and how to reproduce it with the plain harness.
#   afl_campaign.sh <afl-built target> <output dir> <seconds> <target path under build/<preset>> [seeds]
set -uo pipefail
target=$1 out=$2 seconds=$3 plain=$4
seeds=${5:-}
afl_fuzz=${TOLVANE_AFL_FUZZ:-afl-fuzz}
name=$(basename "$target")

rm -rf "$out"
mkdir -p "$out/in"
if [ -d "$seeds" ]; then
  # afl-fuzz reads one flat folder; the seeds may sit in subfolders.
  find "$seeds" -type f -print0 | while IFS= read -r -d '' f; do
    cp "$f" "$out/in/$(realpath --relative-to="$seeds" "$f" | tr / _)"
  done
elif [ -f "$seeds" ]; then
  cp "$seeds" "$out/in/"
fi
if [ -z "$(find "$out/in" -type f -size +0c)" ]; then
  printf '0' >"$out/in/one-byte"
fi

# Several campaigns share the machine: no core binding. A hang is an input that runs past -t ms:
# well above the largest work the targets' limits admit (a 374-byte JPEG declaring a 241 x 65281
# CMYK image, within the decoder's pixel limit, takes about 2 s under ASan on an idle machine and
# ran past 2 s beside the other tiers), far below what a loop without end reaches.
export AFL_SKIP_CPUFREQ=1 AFL_I_DONT_CARE_ABOUT_MISSING_CRASHES=1 AFL_NO_UI=1 AFL_NO_AFFINITY=1
export AFL_FAST_CAL=1
"$afl_fuzz" -i "$out/in" -o "$out/findings" -V "$seconds" -t 6000 -- "$target" >"$out/afl.log" 2>&1
rc=$?
stats=$out/findings/default/fuzzer_stats
if [ "$rc" -ne 0 ] || [ ! -f "$stats" ]; then
  echo "$name: afl-fuzz did not complete (exit $rc); the end of its log ($out/afl.log):"
  tail -n 30 "$out/afl.log"
  exit 1
fi

field() { sed -n "s/^$1 *: //p" "$stats"; }
echo "$name: $(field run_time) s, $(field execs_done) runs ($(field execs_per_sec)/s)," \
  "corpus $(field corpus_count) ($(field corpus_found) found), edges $(field edges_found)," \
  "stability $(field stability), crashes $(field saved_crashes), hangs $(field saved_hangs)"

mapfile -t found < <(find "$out/findings/default/crashes" "$out/findings/default/hangs" -type f -name 'id:*' | sort)
[ ${#found[@]} -eq 0 ] && exit 0

echo "$name: ${#found[@]} failing input(s) saved:"
for f in "${found[@]}"; do
  echo
  echo "== $f ($(wc -c <"$f") bytes)"
  xxd "$f" | head -n 32
  echo "-- the target's report on it:"
  report=$(timeout 20 "$target" "$f" 2>&1)
  grep -qE 'ERROR: AddressSanitizer|runtime error|fuzz rule broken' <<<"$report" &&
    report=$(sed -nE '/ERROR: AddressSanitizer|runtime error|fuzz rule broken/,/^SUMMARY/p' <<<"$report")
  head -n 60 <<<"$report"
done
fixtures=${seeds:-"the target's seeds"}
cat <<EOF

Reproduce with the plain harness:
  cmake --build --preset debug --target $name && build/debug/$plain --iterations=0 <input>
Keep a fixed crash as a regression fixture by copying the input into $fixtures.
EOF
exit 1
