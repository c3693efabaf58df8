#!/usr/bin/env bash
# What rozi-cap takes for an hour of play: rozi_cap_hour writes a simulated
# session (the game's default 60 Hz, about 1.5 million datagrams) as the
# service's capture files into a temporary directory, then `rozi-cap export`
# (all files, -o DIR), `rozi-cap laps` and `rozi-cap report` (-o FILE.html)
# each run on them under `/usr/bin/time -v`. Printed: datagrams, capture
# files and bytes, and per command its wall time, CPU time and peak RSS
# (Maximum resident set size), with their ratios to the goals (10 s and
# 64 MiB for the hour; a ratio above 1 misses the goal). Builds nothing:
#
#   cmake --build --preset release
#   bench/cap_export.sh [BUILD_DIR]          # default build/release
#
# Environment: SECONDS_OF_PLAY (3600), KEEP=1 keeps the temporary directory
# (captures and outputs, for profiling; its path is printed), COLD=1 drops
# the page cache before each command (root only), so the captures are read
# from the disk rather than from memory.
#
# Exits non-zero when a command fails; a missed goal is only reported.
set -euo pipefail

BUILD=${1:-build/release}
PLAY=${SECONDS_OF_PLAY:-3600}
GOAL_SECONDS=10
GOAL_KIB=$((64 * 1024))

CAP=$BUILD/rozi-cap
GEN=$BUILD/bench/rozi_cap_hour
[[ -x $CAP && -x $GEN ]] || { echo "cap_export: no rozi-cap or bench/rozi_cap_hour in $BUILD (build it first)" >&2; exit 1; }
[[ -x /usr/bin/time ]] || { echo "cap_export: /usr/bin/time is missing (apt-get install -y time)" >&2; exit 1; }
if [[ ${COLD:-0} == 1 && ! -w /proc/sys/vm/drop_caches ]]; then
  echo "cap_export: COLD=1 needs root (writes /proc/sys/vm/drop_caches)" >&2
  exit 1
fi

tmp=$(mktemp -d "${TMPDIR:-/tmp}/rozi-cap-export.XXXXXX")
if [[ ${KEEP:-0} == 1 ]]; then
  trap 'echo "cap_export: kept $tmp"' EXIT
else
  trap 'rm -rf "$tmp"' EXIT
fi

echo "cap_export: $BUILD, $PLAY s of play, load $(cut -d' ' -f1-3 /proc/loadavg)"
"$GEN" -seconds "$PLAY" "$tmp/captures" >"$tmp/generated"
value() { awk -v k="$1" '$1 == k {print $2}' "$tmp/generated"; }
datagrams=$(value datagrams)
files=$(value files)
bytes=$(value bytes)
awk -v d="$datagrams" -v f="$files" -v b="$bytes" 'BEGIN {
  printf "datagrams %d in %d capture files, %d bytes (%.1f MiB)\n", d, f, b, b / 1048576 }'
captures=("$tmp"/captures/*.f1cap)

# Runs one command under /usr/bin/time -v; its output goes to $tmp/NAME.out
# and .err, the figures to $tmp/NAME.time.
measure() {
  local name=$1
  shift
  [[ ${COLD:-0} == 1 ]] && { sync; echo 3 >/proc/sys/vm/drop_caches; }
  local status=0
  /usr/bin/time -v -o "$tmp/$name.time" "$@" >"$tmp/$name.out" 2>"$tmp/$name.err" || status=$?
  if [[ $status -ne 0 ]]; then
    echo "cap_export: rozi-cap $name failed (exit status $status):" >&2
    tail -n 20 "$tmp/$name.err" >&2
    exit 1
  fi
}

report() {
  local name=$1 extra=$2
  awk -v n="$name" -v gs="$GOAL_SECONDS" -v gk="$GOAL_KIB" -v x="$extra" -F': ' '
    /Elapsed \(wall clock\) time/ {
      k = split($2, p, ":"); wall = 0
      for (i = 1; i <= k; ++i) wall = wall * 60 + p[i]
    }
    /User time \(seconds\)/ { user = $2 }
    /System time \(seconds\)/ { sys = $2 }
    /Maximum resident set size \(kbytes\)/ { rss = $2 }
    END {
      printf "%-7s wall %7.2f s (%.2f of %d s)  CPU %.2f s user + %.2f s sys  peak RSS %7.1f MiB (%.2f of %d MiB)%s\n",
        n, wall, wall / gs, gs, user, sys, rss / 1024, rss / gk, gk / 1024, x
    }' "$tmp/$name.time"
}

measure export "$CAP" export "${captures[@]}" -o "$tmp/export"
measure laps "$CAP" laps "${captures[@]}"
measure report "$CAP" report "${captures[@]}" -o "$tmp/report.html"

lapFiles=$(find "$tmp/export" -name '*_lap_*.csv' | wc -l)
csvBytes=$(du -sb "$tmp/export" | cut -f1)
htmlBytes=$(stat -c %s "$tmp/report.html")
report export "; $lapFiles lap files, $((csvBytes / 1048576)) MiB of CSV"
report laps "; $(($(wc -l <"$tmp/laps.out"))) lines"
report report "; $((htmlBytes / 1024)) KiB of HTML"
for name in export laps report; do
  [[ -s $tmp/$name.err ]] && echo "$name said on standard error: $(wc -l <"$tmp/$name.err") lines, the first: $(head -n 1 "$tmp/$name.err")"
done
exit 0
