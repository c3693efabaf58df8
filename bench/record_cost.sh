#!/usr/bin/env bash
# What recording the game's traffic costs the service, for one or more builds
# side by side: each build's `rozi run` (temporary HOME, XDG_CONFIG_HOME and
# spool, free loopback ports, the cloud unreachable) gets its own rozi-sim at
# the game's rate for SECONDS, all at once, so every build sees the same
# machine. Per build: CPU time of the whole process over the play (the sum of
# its threads' run time from /proc/PID/task/*/schedstat, nanoseconds), as a
# share of one core and per datagram; context switches per datagram; the
# datagrams the sim sent, the records in the captures and the kernel's drops;
# Private_Dirty before the play and after it; and the ratio of CPU to the
# first build's. ROUNDS rounds, each printed.
#
#   bench/record_cost.sh BUILD_DIR [BUILD_DIR ...]
#   SECONDS_OF_PLAY=60 ROUNDS=3 (environment, defaults shown)
set -euo pipefail

PLAY=${SECONDS_OF_PLAY:-60}
ROUNDS=${ROUNDS:-3}
[[ $# -ge 1 ]] || { echo "usage: record_cost.sh BUILD_DIR [BUILD_DIR ...]" >&2; exit 2; }
for tool in curl ss; do
  command -v "$tool" >/dev/null || { echo "record_cost: $tool is missing (apt-get install $tool)" >&2; exit 1; }
done
for build in "$@"; do
  [[ -x $build/rozi && -x $build/rozi-sim && -x $build/rozi-cap ]] ||
    { echo "record_cost: no rozi, rozi-sim or rozi-cap in $build" >&2; exit 1; }
done

free_port() {
  for _ in $(seq 50); do
    local p=$((20000 + RANDOM % 40000))
    if [[ -z $(ss -Hn"$1"a "sport = :$p") ]]; then echo "$p"; return; fi
  done
  echo "record_cost: no free port" >&2; exit 1
}

# Run time of every thread of pid, nanoseconds; context switches of all.
cpu_ns() { cat /proc/"$1"/task/*/schedstat 2>/dev/null | awk '{s += $1} END {printf "%d", s}'; }
switches() {
  cat /proc/"$1"/task/*/status 2>/dev/null | awk '/ctxt_switches/ {s += $2} END {printf "%d", s}'
}
dirty_kb() { awk '/^Private_Dirty/ {s += $2} END {print s}' /proc/"$1"/smaps_rollup; }
# The kernel's drop count of the UDP socket bound to port (last column of /proc/net/udp).
drops() {
  local hex
  hex=$(printf '%04X' "$1")
  awk -v p=":$hex" '$2 ~ p"$" {print $NF; f=1} END {if (!f) print 0}' /proc/net/udp
}

tmp=$(mktemp -d)
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill -TERM "$p" 2>/dev/null || true; done
  for p in "${pids[@]}"; do wait "$p" 2>/dev/null || true; done
  rm -rf "$tmp"
}
trap cleanup EXIT

echo "record_cost: $# builds, $PLAY s of play a round, $ROUNDS rounds, load $(cut -d' ' -f1-3 /proc/loadavg)"
for round in $(seq "$ROUNDS"); do
  pids=()
  declare -a svc=() sims=() udps=() https=() cpu0=() sw0=() dirty0=()
  n=0
  for build in "$@"; do
    d="$tmp/r$round-$n"
    mkdir -p "$d/config/Veltrak"
    udps[n]=$(free_port u)
    https[n]=$(free_port t)
    cat >"$d/config/Veltrak/edge.json" <<EOF
{"udpAddress":"127.0.0.1:${udps[n]}","httpAddress":"127.0.0.1:${https[n]}","spoolDir":"$d/spool",
 "cloudUrl":"http://127.0.0.1:9","apiKey":"k"}
EOF
    HOME=$d XDG_CONFIG_HOME=$d/config "$build/rozi" run 2>"$d/log" &
    svc[n]=$!
    pids+=("${svc[n]}")
    n=$((n + 1))
  done
  for i in $(seq 0 $((n - 1))); do
    for _ in $(seq 100); do
      curl -sf "http://127.0.0.1:${https[i]}/api/health" >/dev/null && break
      sleep 0.1
    done
  done
  for i in $(seq 0 $((n - 1))); do
    cpu0[i]=$(cpu_ns "${svc[i]}")
    sw0[i]=$(switches "${svc[i]}")
    dirty0[i]=$(dirty_kb "${svc[i]}")
  done
  i=0
  for build in "$@"; do
    "$build/rozi-sim" -addr "127.0.0.1:${udps[i]}" -duration "$PLAY" -uid $((1000 + i)) 2>"$tmp/sim$i" &
    sims[i]=$!
    i=$((i + 1))
  done
  for i in $(seq 0 $((n - 1))); do wait "${sims[i]}"; done
  sleep 1  # the last datagrams reach the service
  first=""
  i=0
  for build in "$@"; do
    pid=${svc[i]}
    cpu=$(($(cpu_ns "$pid") - cpu0[i]))
    sw=$(($(switches "$pid") - sw0[i]))
    dirty1=$(dirty_kb "$pid")
    dropped=$(drops "${udps[i]}")
    kill -TERM "$pid"
    wait "$pid" || true
    sent=$(sed -n 's/.* \([0-9]*\) datagrams, .*/\1/p' "$tmp/sim$i")
    recorded=0
    for f in "$tmp/r$round-$i"/spool/raw/*.f1cap; do
      [[ -e $f ]] || continue
      r=$("$build/rozi-cap" inspect "$f" | awk '$1 == "records" {print $2}')
      recorded=$((recorded + r))
    done
    [[ -n $first ]] || first=$cpu
    awk -v b="$build" -v c="$cpu" -v p="$PLAY" -v s="$sent" -v w="$sw" -v f="$first" -v rec="$recorded" \
      -v dr="$dropped" -v d0="${dirty0[i]}" -v d1="$dirty1" -v r="$round" 'BEGIN {
        printf "round %d  %-28s CPU %.2f%% of a core, %.2f us/datagram, %.2f switches/datagram, ratio %.2f; sent %d, recorded %d, kernel drops %d; Private_Dirty %d -> %d kB\n",
          r, b, c / (p * 1e7), c / 1e3 / s, w / s, c / f, s, rec, dr, d0, d1 }'
    i=$((i + 1))
  done
done
