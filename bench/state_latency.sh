#!/usr/bin/env bash
# GET /api/state with a full 1200-sample history, timed with curl over
# loopback, against one or more builds of the service side by side.
#
# Starts each build's `rozi run` (temporary HOME, XDG_CONFIG_HOME and spool,
# free loopback ports, sampling every 50 ms, the configured minimum) with its
# own rozi-sim, waits until every history holds 1200 samples (about 60 s),
# then takes ROUNDS rounds of one request per build in turn, so every build
# sees the same machine. Per build: the document's size, then time to first
# byte and to the last byte (curl's time_starttransfer and time_total, which
# include connecting) as p50, p90 and min, and the ratio to the first build.
# Before the requests it prints each service's Private_Dirty, idle with its
# full history, and again after them (what serving the replies left behind).
#
#   bench/state_latency.sh BUILD_DIR [BUILD_DIR ...]
#   ROUNDS=300 (environment, default shown)
set -euo pipefail

ROUNDS=${ROUNDS:-300}
[[ $# -ge 1 ]] || { echo "usage: state_latency.sh BUILD_DIR [BUILD_DIR ...]" >&2; exit 2; }
for tool in curl jq ss; do
  command -v "$tool" >/dev/null || { echo "state_latency: $tool is missing (apt-get install $tool)" >&2; exit 1; }
done

who=state_latency
# shellcheck source=bench/lib/service.sh
source "$(dirname "$0")/lib/service.sh"

tmp=$(mktemp -d)
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill -TERM "$p" 2>/dev/null || true; done
  for p in "${pids[@]}"; do wait "$p" 2>/dev/null || true; done
  rm -rf "$tmp"
}
trap cleanup EXIT

bases=()
n=0
for build in "$@"; do
  start_rozi "$build" "$tmp/$n"
  pids+=("$ROZI_PID" "$SIM_PID")
  bases+=("$ROZI_BASE")
  n=$((n + 1))
done

# Filled by waiting rather than by asking for the document, so that the memory
# figure below is that of an idle service holding a full history, not of one
# that has just built 1.7 MB replies.
echo "state_latency: filling ${#bases[@]} histories (50 ms samples, 62 s)"
sleep 62
i=0
for base in "${bases[@]}"; do
  pid=${pids[$((2 * i))]}
  echo "  $(awk '/^Private_Dirty/ {print "Private_Dirty " $2 " kB"}' "/proc/$pid/smaps_rollup") with a full history," \
    "idle (build $((i + 1)))"
  for _ in $(seq 60); do
    [[ $(curl -fs "$base/api/state" | jq '.history | length') -ge 1200 ]] && break
    sleep 1
  done
  i=$((i + 1))
done

echo "load average before: $(cut -d' ' -f1-3 /proc/loadavg); $ROUNDS rounds"
for _ in $(seq "$ROUNDS"); do
  for i in "${!bases[@]}"; do
    curl -fs -o /dev/null -w '%{time_starttransfer} %{time_total} %{size_download}\n' "${bases[$i]}/api/state" >>"$tmp/t$i"
  done
done
echo "load average after: $(cut -d' ' -f1-3 /proc/loadavg)"

# p50, p90 and min of column $1 in ms.
stats() {
  awk -v c="$1" '{print $c * 1000}' "$2" | sort -g | awk '{v[NR] = $1} END {
    printf "p50 %.2f ms, p90 %.2f ms, min %.2f ms", v[int(NR * 0.5 + 0.5)], v[int(NR * 0.9 + 0.5)], v[1] }'
}
p50() { awk -v c="$1" '{print $c * 1000}' "$2" | sort -g | awk '{v[NR] = $1} END {print v[int(NR * 0.5 + 0.5)]}'; }

first=$(p50 2 "$tmp/t0")
n=0
for build in "$@"; do
  f="$tmp/t$n"
  echo
  echo "== $build: $(awk '{print $3}' "$f" | sort -n | tail -1) bytes"
  echo "  Private_Dirty after the requests: $(awk '/^Private_Dirty/ {print $2 " kB"}' "/proc/${pids[$((2 * n))]}/smaps_rollup")"
  echo "  first byte: $(stats 1 "$f")"
  echo "  last byte:  $(stats 2 "$f")"
  awk -v a="$first" -v b="$(p50 2 "$f")" 'BEGIN {printf "  p50 to the last byte against the first build: %.2fx faster\n", a / b}'
  n=$((n + 1))
done
