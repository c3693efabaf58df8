# shellcheck shell=bash disable=SC2034,SC2154
# What the shell drivers share: free loopback ports, and the built `rozi run`
# started with a temporary HOME, XDG_CONFIG_HOME and spool on them, sampling
# every 50 ms (the configured minimum), with rozi-sim playing a race to it.
# Sourced, not run; the caller sets `who` (its name in messages), reads the
# variables start_rozi sets (ROZI_PID, ROZI_BASE, SIM_PID) and stops those
# processes (kill -TERM PID) when it ends.

# A loopback port nobody listens on (proto: t or u), tried at most 50 times.
free_port() {
  for _ in $(seq 50); do
    local p=$((20000 + RANDOM % 40000))
    if [[ -z $(ss -Hn"$1"a "sport = :$p") ]]; then echo "$p"; return; fi
  done
  echo "$who: no free port" >&2
  exit 1
}

# start_rozi BUILD_DIR DIR: the service of BUILD_DIR with its home in DIR,
# answering on ROZI_BASE (http://127.0.0.1:PORT), pid ROZI_PID, then rozi-sim
# on its UDP port for 900 s, pid SIM_PID. Exits, with the service's log, when
# the service does not answer within 15 s (stopping it first).
start_rozi() {
  local build=$1 d=$2 udp http
  [[ -x $build/rozi && -x $build/rozi-sim ]] || { echo "$who: no rozi or rozi-sim in $build" >&2; exit 1; }
  mkdir -p "$d/config/Veltrak"
  udp=$(free_port u)
  http=$(free_port t)
  cat >"$d/config/Veltrak/edge.json" <<JSON
{"udpAddress":"127.0.0.1:$udp","httpAddress":"127.0.0.1:$http","spoolDir":"$d/spool","deviceName":"bench","sampleIntervalMs":50}
JSON
  HOME=$d XDG_CONFIG_HOME=$d/config "$build/rozi" run -config "$d/config/Veltrak/edge.json" >"$d/rozi.log" 2>&1 &
  ROZI_PID=$!
  ROZI_BASE="http://127.0.0.1:$http"
  for _ in $(seq 150); do curl -fs "$ROZI_BASE/api/health" >/dev/null && break; sleep 0.1; done
  if ! curl -fs "$ROZI_BASE/api/health" >/dev/null; then
    kill -TERM "$ROZI_PID" 2>/dev/null || true
    wait "$ROZI_PID" 2>/dev/null || true
    echo "$who: the service of $build did not start; its log:" >&2
    cat "$d/rozi.log" >&2
    exit 1
  fi
  "$build/rozi-sim" -addr "127.0.0.1:$udp" -duration 900 2>"$d/sim.log" &
  SIM_PID=$!
}

# wait_full_history BASE SECONDS: waits until BASE's state document holds 1200
# samples; fails after SECONDS.
wait_full_history() {
  local n=0
  for _ in $(seq "$2"); do
    n=$(curl -fs "$1/api/state" | jq '.history | length') || n=0
    [[ $n -ge 1200 ]] && return 0
    sleep 1
  done
  echo "$who: $1 holds $n samples after $2 s, not 1200" >&2
  return 1
}
