# shellcheck shell=bash
# shellcheck disable=SC2034 # STOP_STATUS is read by the caller
# Helpers shared by the packaging tests and scripts/arm64-smoke: loopback
# ports, bounded waits, and checks of a running rozi. Sourced, not run.

fail() {
  echo "FAIL: $*" >&2
  exit 1
}

note() { echo "-- $*" >&2; }

# Prints a port on which no socket of the given protocol (t: TCP, u: UDP) is
# bound on this machine, picked at random below the kernel's ephemeral range so
# that no outgoing connection takes it meanwhile. The caller still checks that
# its program got the port: another may bind it between the look and the use.
pick_port() {
  local proto=$1 p
  for _ in $(seq 1 200); do
    p=$((20000 + RANDOM % 12000))
    if ! ss -Hln"$proto" "sport = :$p" | grep -q .; then
      echo "$p"
      return 0
    fi
  done
  return 1
}

# wait_until SECONDS COMMAND...: runs COMMAND every 0.1 s until it succeeds;
# fails when SECONDS pass first.
wait_until() {
  local limit=$1
  shift
  local deadline=$((SECONDS + limit))
  until "$@"; do
    [ "$SECONDS" -lt "$deadline" ] || return 1
    sleep 0.1
  done
}

# True while the process lives (and is not a zombie of ours).
alive() { kill -0 "$1" 2>/dev/null && [ "$(ps -o stat= -p "$1" 2>/dev/null | cut -c1)" != Z ]; }

# True when process PID holds a socket bound to 127.0.0.1:PORT of the protocol.
holds_port() {
  local proto=$1 port=$2 pid=$3
  ss -Hln"$proto"p "sport = :$port" | grep -q "pid=$pid,"
}

# GET http://ADDRESS/PATH; prints the body, fails on any error status.
api_get() { curl -fsS --max-time 5 "http://$1$2"; }

health_ok() { api_get "$1" /api/health 2>/dev/null | jq -e '.ok == true' >/dev/null; }

# True once the service at ADDRESS has counted at least one datagram.
has_packets() { api_get "$1" /api/state 2>/dev/null | jq -e '.state.packetsTotal > 0' >/dev/null; }

dead() { ! alive "$1"; }

# Sends SIGTERM to PID, a child of the calling shell, and waits up to SECONDS
# for it to end; sets STOP_STATUS to its exit status. Kills it and fails when it
# outlives the bound.
stop_with_sigterm() {
  local pid=$1 limit=$2
  kill -TERM "$pid"
  if ! wait_until "$limit" dead "$pid"; then
    kill -KILL "$pid" 2>/dev/null || true
    wait "$pid" 2>/dev/null || true
    fail "process $pid still ran ${limit} s after SIGTERM"
  fi
  STOP_STATUS=0
  wait "$pid" || STOP_STATUS=$?
}
