#!/usr/bin/env bash
# HTTP load on the running service with Debian's wrk: /api/health, then
# /api/state with a full 1200-sample history, each for DURATION seconds.
#
# Starts the built `rozi run` with a temporary HOME, XDG_CONFIG_HOME and spool
# on free loopback ports, sampling every 50 ms (the configured minimum), and
# plays rozi-sim to it the whole time, so the history fills in 60 s and the
# state document is live while it is being fetched. Afterwards it compares the
# datagrams rozi-sim sent with the service's packetsTotal: the intake must not
# lose datagrams while the HTTP side is under load.
#
#   bench/http_load.sh [BUILD_DIR]        (default build/perf-release)
#   DURATION=30 CONNECTIONS=16 THREADS=2  (environment, defaults shown)
set -euo pipefail

BUILD=${1:-build/perf-release}
DURATION=${DURATION:-30}
CONNECTIONS=${CONNECTIONS:-16}
THREADS=${THREADS:-2}
for tool in wrk curl jq ss; do
  command -v "$tool" >/dev/null || { echo "http_load: $tool is missing (apt-get install $tool)" >&2; exit 1; }
done
[[ -x $BUILD/rozi && -x $BUILD/rozi-sim ]] || { echo "http_load: no rozi or rozi-sim in $BUILD" >&2; exit 1; }

# A loopback port nobody listens on (proto: t or u), tried at most 50 times.
free_port() {
  for _ in $(seq 50); do
    local p=$((20000 + RANDOM % 40000))
    if [[ -z $(ss -Hn"$1"a "sport = :$p") ]]; then echo "$p"; return; fi
  done
  echo "http_load: no free port" >&2; exit 1
}

tmp=$(mktemp -d)
rozi_pid=""
sim_pid=""
cleanup() {
  [[ -n $sim_pid ]] && kill "$sim_pid" 2>/dev/null && wait "$sim_pid" 2>/dev/null || true
  [[ -n $rozi_pid ]] && kill -TERM "$rozi_pid" 2>/dev/null && wait "$rozi_pid" 2>/dev/null || true
  rm -rf "$tmp"
}
trap cleanup EXIT

udp=$(free_port u)
http=$(free_port t)
mkdir -p "$tmp/config/Veltrak"
cat >"$tmp/config/Veltrak/edge.json" <<EOF
{"udpAddress":"127.0.0.1:$udp","httpAddress":"127.0.0.1:$http","spoolDir":"$tmp/spool","deviceName":"bench","sampleIntervalMs":50}
EOF
base="http://127.0.0.1:$http"

HOME=$tmp XDG_CONFIG_HOME=$tmp/config "$BUILD/rozi" run -config "$tmp/config/Veltrak/edge.json" >"$tmp/rozi.log" 2>&1 &
rozi_pid=$!
for _ in $(seq 150); do curl -fs "$base/api/health" >/dev/null && break; sleep 0.1; done
curl -fs "$base/api/health" >/dev/null || { echo "http_load: service did not start"; cat "$tmp/rozi.log"; exit 1; }

"$BUILD/rozi-sim" -addr "127.0.0.1:$udp" -duration $((DURATION * 2 + 200)) 2>"$tmp/sim.log" &
sim_pid=$!

echo "http_load: service pid $rozi_pid on $base, rozi-sim pid $sim_pid; filling the history (50 ms samples)"
history=0
for _ in $(seq 130); do
  history=$(curl -fs "$base/api/state" | jq '.history | length')
  [[ $history -ge 1200 ]] && break
  sleep 1
done
echo "history: $history samples"
size=$(curl -fs -o /dev/null -w '%{size_download}' "$base/api/state")
echo "state document: $size bytes ($(curl -fs -o /dev/null -w '%{size_download}' "$base/api/health") bytes for health)"

# The two loads asked for, then the state document on one connection: the
# time one request takes when it does not queue behind others.
runs=("$THREADS $CONNECTIONS /api/health" "$THREADS $CONNECTIONS /api/state" "1 1 /api/state")
for run in "${runs[@]}"; do
  read -r t c path <<<"$run"
  echo
  echo "== wrk -t$t -c$c -d${DURATION}s $path   (load average before: $(cut -d' ' -f1-3 /proc/loadavg))"
  cpu0=$(awk '{print $14 + $15}' "/proc/$rozi_pid/stat")
  timeout $((DURATION + 30)) wrk -t"$t" -c"$c" -d"${DURATION}s" --latency "$base$path" | tee "$tmp/wrk.txt"
  cpu1=$(awk '{print $14 + $15}' "/proc/$rozi_pid/stat")
  # wrk prints these lines only when there were errors.
  if grep -qE "Socket errors|Non-2xx" "$tmp/wrk.txt"; then echo "ERRORS (above)"; else echo "errors: none"; fi
  echo "service CPU: $(( (cpu1 - cpu0) * 100 / $(getconf CLK_TCK) / DURATION ))% of one core;" \
    "VmRSS $(awk '/^VmRSS/ {print $2}' "/proc/$rozi_pid/status") kB;" \
    "load average after: $(cut -d' ' -f1-3 /proc/loadavg)"
done

# rozi-sim ends its session on SIGINT and prints what it sent.
kill -INT "$sim_pid"
wait "$sim_pid" || true
sim_pid=""
sleep 0.5
sent=$(grep -oE '[0-9]+ datagrams' "$tmp/sim.log" | tail -1 | cut -d' ' -f1)
taken=$(curl -fs "$base/api/state" | jq '.state.packetsTotal')
echo
echo "intake during the load: rozi-sim sent $sent datagrams, service packetsTotal $taken, lost $((sent - taken))"
curl -fs "$base/api/health" >/dev/null && echo "service still healthy"
