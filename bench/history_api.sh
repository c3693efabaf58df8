#!/usr/bin/env bash
# The lap history's API, timed with curl over loopback while the service
# records the game's traffic: GET /api/sessions (the first page of 50, and
# one of 200) over a history of SESSIONS sessions, GET /api/sessions/KEY of
# a session of LAPS laps, and GET /api/sessions/KEY/laps/N (a 5.8 km lap's
# trace). The history is written first by rozi_history_fill, into the spool
# of a `rozi run` (temporary HOME, XDG_CONFIG_HOME and spool, free loopback
# ports, the cloud unreachable) that rozi-sim feeds meanwhile. Per request:
# the reply's size and curl's time_total (connecting included) as p50, p90
# and max over ROUNDS requests.
#
#   bench/history_api.sh BUILD_DIR
#   SESSIONS=1000 LAPS=60 ROUNDS=30 (environment, defaults shown)
set -euo pipefail

SESSIONS=${SESSIONS:-1000}
LAPS=${LAPS:-60}
ROUNDS=${ROUNDS:-30}
build=${1:?usage: history_api.sh BUILD_DIR}
for f in rozi rozi-sim bench/rozi_history_fill; do
  [[ -x $build/$f ]] || { echo "history_api: no $f in $build (a release build with benchmarks)" >&2; exit 1; }
done
command -v curl >/dev/null || { echo "history_api: curl is missing (apt-get install curl)" >&2; exit 1; }

free_port() {
  for _ in $(seq 50); do
    local p=$((20000 + RANDOM % 40000))
    if [[ -z $(ss -Hn"$1"a "sport = :$p") ]]; then echo "$p"; return; fi
  done
  echo "history_api: no free port" >&2; exit 1
}

tmp=$(mktemp -d)
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill -TERM "$p" 2>/dev/null || true; done
  for p in "${pids[@]}"; do wait "$p" 2>/dev/null || true; done
  rm -rf "$tmp"
}
trap cleanup EXIT

mkdir -p "$tmp/spool" "$tmp/home"
"$build/bench/rozi_history_fill" "$tmp/spool/history.db" "$SESSIONS" "$LAPS"
udp=$(free_port u)
http=$(free_port t)
export HOME=$tmp/home XDG_CONFIG_HOME=$tmp/home/.config
"$build/rozi" setup -spool "$tmp/spool" -udp "127.0.0.1:$udp" -http "127.0.0.1:$http" >/dev/null
"$build/rozi" run >"$tmp/rozi.log" 2>&1 &
pids+=($!)
for _ in $(seq 100); do curl -sf "http://127.0.0.1:$http/api/health" >/dev/null && break; sleep 0.1; done
"$build/rozi-sim" -addr "127.0.0.1:$udp" -duration 600 >"$tmp/sim.log" 2>&1 &
pids+=($!)
sleep 3

long=$((9000000 + SESSIONS))
echo "history_api: $SESSIONS sessions and one of $LAPS laps, $ROUNDS requests each, rozi-sim at the game's rate, load $(cut -d' ' -f1-3 /proc/loadavg)"
for target in "/api/sessions" "/api/sessions?limit=200" "/api/sessions/$long" "/api/sessions/$long/laps/$((LAPS / 2))"; do
  : >"$tmp/times"
  size=0
  for _ in $(seq "$ROUNDS"); do
    read -r code t size < <(curl -s -o /dev/null -w '%{http_code} %{time_total} %{size_download}\n' "http://127.0.0.1:$http$target")
    [[ $code == 200 ]] || { echo "history_api: $target answered $code" >&2; exit 1; }
    echo "$t" >>"$tmp/times"
  done
  sort -n "$tmp/times" | awk -v t="$target" -v s="$size" '{ v[NR] = $1 * 1000 } END {
    printf "%-40s %8d bytes  p50 %.2f ms  p90 %.2f ms  max %.2f ms\n", t, s, v[int((NR + 1) / 2)], v[int(NR * 0.9 + 0.5)], v[NR] }'
done
