#!/usr/bin/env bash
# Three hot paths of the service against plain programs doing the same job
# (floors), in one run, and one table of the ratios with their floors and
# goals (bench/README.md, "compare.sh"):
#
#   state document  GET /api/state with a full history (1200 samples, about
#                   1.7 MB), curl's time_total over loopback: the service
#                   against rozi_state_floor sending the bytes the service
#                   sent once (same status line, headers and body), requests
#                   alternating between the two; p50 (the goal) and p90
#   fan-out         rozi_fanout -servers service,floor at CLIENTS event
#                   streams, ROUNDS rounds: capturedAt to the last stream,
#                   p90 and p99, the median over the rounds; and whether every
#                   sample reached every stream
#   instructions    bench/instructions_per_datagram.sh: instructions a
#                   datagram under callgrind, the service against the bare
#                   receive-and-writev loop
#
# The instruction counts do not depend on the machine's load, so they are
# taken while the state document's history fills (60 s of waiting); nothing is
# timed meanwhile. Then the state requests, then the fan-out, alone.
#
#   bench/compare.sh BUILD_DIR          (make bench-compare: build/release)
#   taskset -c 0,1 bench/compare.sh BUILD_DIR    (the figure for two cores)
#
# Environment (defaults shown):
#   STATE_ROUNDS=200      requests to each server (at least 30), after 5 each untimed
#   ROUNDS=3              fan-out rounds, each running the service and the floor
#   CLIENTS=5000          event streams
#   FANOUT_SECONDS=20     the measured window of each fan-out run
#   SECONDS_OF_PLAY=5     the recording whose datagrams callgrind counts
#   PARTS=state,fanout,instructions   the rows to run
#   OUT=BUILD_DIR/bench-compare       each part's full output (emptied first)
#
# A missed goal is reported in the table and does not fail the run. A part that
# cannot be measured does: a tool or program missing, a server that does not
# start or answer, a state request that fails or a floor that sends other
# bytes, a sample that does not reach every stream, a floor whose stream head
# differs from the service's. Then the table shows what was measured, and the
# script exits 1 naming every such fault. Needs curl, jq, ss and, for the
# instructions, valgrind (scripts/install-deps --bench).
set -euo pipefail

[[ $# -eq 1 ]] || { echo "usage: bench/compare.sh BUILD_DIR" >&2; exit 2; }
build=$(cd "$1" && pwd)
here=$(cd "$(dirname "$0")" && pwd)
STATE_ROUNDS=${STATE_ROUNDS:-200}
ROUNDS=${ROUNDS:-3}
CLIENTS=${CLIENTS:-5000}
FANOUT_SECONDS=${FANOUT_SECONDS:-20}
SECONDS_OF_PLAY=${SECONDS_OF_PLAY:-5}
PARTS=${PARTS:-state,fanout,instructions}
OUT=${OUT:-$build/bench-compare}
who=compare
# shellcheck source=bench/lib/service.sh
source "$here/lib/service.sh"

die() {
  echo "compare: $*" >&2
  exit 1
}
wants() { [[ ,$PARTS, == *,$1,* ]]; }
for part in ${PARTS//,/ }; do
  [[ $part =~ ^(state|fanout|instructions)$ ]] || die "PARTS: unknown part $part (state, fanout, instructions)"
done
[[ $STATE_ROUNDS =~ ^[0-9]+$ && $STATE_ROUNDS -ge 30 ]] || die "STATE_ROUNDS must be a number of at least 30"

tools=(curl jq ss)
bins=()
wants state && bins+=(rozi rozi-sim bench/rozi_state_floor)
wants fanout && bins+=(rozi bench/rozi_fanout bench/rozi_fanout_floor)
wants instructions && tools+=(valgrind callgrind_annotate) && bins+=(rozi bench/rozi_instructions bench/rozi_bare_capture)
for tool in "${tools[@]}"; do
  command -v "$tool" >/dev/null || die "$tool is missing (scripts/install-deps --bench installs it)"
done
for bin in "${bins[@]}"; do
  [[ -x $build/$bin ]] || die "$build/$bin is not built (make bench-compare builds it)"
done

# Emptied only when it is this script's own (or new): OUT may be given.
if [[ -e $OUT && ! -e $OUT/.bench-compare ]] && [[ -n $(ls -A "$OUT" 2>/dev/null) ]]; then
  die "OUT=$OUT holds files of something else; give an empty or new directory"
fi
rm -rf "$OUT"
mkdir -p "$OUT"
touch "$OUT/.bench-compare"
pids=()
instr_pid=""
cleanup() {
  [[ -z $instr_pid ]] || kill -TERM -- "-$instr_pid" 2>/dev/null || true
  for p in "${pids[@]}"; do kill -TERM "$p" 2>/dev/null || true; done
  for p in "${pids[@]}" $instr_pid; do wait "$p" 2>/dev/null || true; done
}
trap cleanup EXIT
trap 'exit 130' INT TERM

faults=()
fault() {
  echo "compare: $*" >&2
  faults+=("$*")
}
loadavg() { cut -d' ' -f1-3 /proc/loadavg; }
now() { date +%s.%N; }
took() { awk -v a="$1" -v b="${2:-$(now)}" 'BEGIN { printf "%.0f s", b - a }'; }
# p50 and p90 (nearest rank) of a file of numbers, one a line.
pct() { sort -g "$2" | awk -v p="$1" '{ v[NR] = $1 } END { i = int(NR * p + 0.5); if (i < 1) i = 1; print v[i] }'; }
ratio() { awk -v a="$1" -v b="$2" 'BEGIN { if (b > 0) printf "%.2f", a / b; else print "-" }'; }
met() { awk -v r="$1" -v g="$2" 'BEGIN { print (r != "-" && r <= g) ? "yes" : "NO" }'; }

started=$(now)
started_load=$(loadavg)
echo "compare: $(nproc) CPUs for this run ($(getconf _NPROCESSORS_ONLN) online), load average before $started_load"
echo "compare: $build at $(git -C "$here" describe --always --dirty 2>/dev/null || echo '?'); logs in $OUT"

# --- the service filling its history, the instruction counts meanwhile --------

if wants state; then
  state_started=$(now)
  mkdir -p "$OUT/state"
  start_rozi "$build" "$OUT/state/service"
  pids+=("$ROZI_PID" "$SIM_PID")
  service_pid=$ROZI_PID
  service_base=$ROZI_BASE
  echo "compare: state document: service pid $service_pid on $service_base filling its history (50 ms samples)"
fi

instr_status=0
if wants instructions; then
  instr_started=$(now)
  echo "compare: instructions: callgrind over $SECONDS_OF_PLAY s of play (load average $(loadavg))"
  # In a process group of its own (setsid), so that stopping it stops
  # valgrind and the programs it runs too.
  KEEP=$OUT/instructions SECONDS_OF_PLAY=$SECONDS_OF_PLAY setsid -w "$here/instructions_per_datagram.sh" "$build" \
    >"$OUT/instructions.log" 2>&1 &
  instr_pid=$!
  if ! wants state; then
    wait "$instr_pid" || instr_status=$?
    instr_pid=""
  fi
fi

if wants state; then
  wait_full_history "$service_base" 150 || die "the service's history did not fill; its log: $OUT/state/service/rozi.log"
  fill_took=$(took "$state_started")
  if [[ -n $instr_pid ]]; then
    echo "compare: history full after $fill_took; waiting for the instruction counts"
    wait "$instr_pid" || instr_status=$?
    instr_pid=""
  fi

  # --- GET /api/state: the service against the floor with its bytes ---------
  s=$OUT/state
  curl -fsS -D "$s/head" -o "$s/body" "$service_base/api/state" || die "GET /api/state from the service failed"
  length=$(tr -d '\r' <"$s/head" | awk -F': ' 'tolower($1) == "content-length" { print $2 }')
  [[ $length == "$(stat -c %s "$s/body")" ]] || die "the service's Content-Length ($length) is not its body's size"
  [[ $(jq '.history | length' "$s/body") -ge 1200 ]] || die "the document fetched holds fewer than 1200 samples"
  cat "$s/head" "$s/body" >"$s/reply"
  "$build/bench/rozi_state_floor" -reply "$s/reply" >"$s/floor.log" 2>&1 &
  floor_pid=$!
  pids+=("$floor_pid")
  floor_port=""
  for _ in $(seq 100); do
    floor_port=$(sed -n 's/^rozi_state_floor listening on 127\.0\.0\.1:\([0-9]*\),.*/\1/p' "$s/floor.log")
    [[ -n $floor_port ]] && break
    kill -0 "$floor_pid" 2>/dev/null || break
    sleep 0.1
  done
  [[ -n $floor_port ]] || die "rozi_state_floor did not start: $(cat "$s/floor.log")"
  floor_base="http://127.0.0.1:$floor_port"
  curl -fsS -D "$s/floor-head" -o "$s/floor-body" "$floor_base/api/state" || die "GET /api/state from the floor failed"
  if ! cmp -s "$s/head" "$s/floor-head" || ! cmp -s "$s/body" "$s/floor-body"; then
    die "the floor's reply is not the bytes the service sent ($s/head, $s/floor-head)"
  fi

  # One request; "STATUS SIZE TIME_TOTAL TIME_STARTTRANSFER" appended to FILE. curl -f fails on a
  # status of 400 or more, and on a reply cut short.
  fetch() {
    curl -fsS -o /dev/null -w '%{http_code} %{size_download} %{time_total} %{time_starttransfer}\n' "$1/api/state" >>"$2" ||
      die "GET $1/api/state failed"
  }
  for _ in 1 2 3 4 5; do
    fetch "$service_base" "$s/warm"
    fetch "$floor_base" "$s/warm"
  done
  state_load_before=$(loadavg)
  echo "compare: state document: $(stat -c %s "$s/body") bytes, $STATE_ROUNDS requests each, alternating" \
    "(load average $state_load_before)"
  : >"$s/service.txt"
  : >"$s/floor.txt"
  # Who goes first changes every round, so that neither always meets the
  # machine right after the other.
  for r in $(seq "$STATE_ROUNDS"); do
    if ((r % 2)); then
      fetch "$service_base" "$s/service.txt"
      fetch "$floor_base" "$s/floor.txt"
    else
      fetch "$floor_base" "$s/floor.txt"
      fetch "$service_base" "$s/service.txt"
    fi
  done
  state_load_after=$(loadavg)
  for server in service floor; do
    awk '$1 != 200 { bad = 1 } END { exit bad }' "$s/$server.txt" ||
      fault "the $server answered GET /api/state with another status than 200"
    awk '{ print $3 * 1000 }' "$s/$server.txt" >"$s/$server.ms"
    awk '{ print $4 * 1000 }' "$s/$server.txt" >"$s/$server.first.ms"
  done
  awk -v n="$(stat -c %s "$s/body")" '$2 != n { bad = 1 } END { exit bad }' "$s/floor.txt" ||
    fault "the floor sent a body of another size than the document"
  state_size=$(awk '{ print $2 }' "$s/service.txt" | sort -n | awk '{ v[NR] = $1 } END { print v[int(NR / 2 + 0.5)] }')
  state_service_p50=$(pct 0.5 "$s/service.ms")
  state_service_p90=$(pct 0.9 "$s/service.ms")
  state_floor_p50=$(pct 0.5 "$s/floor.ms")
  state_floor_p90=$(pct 0.9 "$s/floor.ms")
  state_min=$(printf '%s/%s' "$(pct 0 "$s/service.ms")" "$(pct 0 "$s/floor.ms")")
  state_first=$(printf '%s/%s' "$(pct 0.5 "$s/service.first.ms")" "$(pct 0.5 "$s/floor.first.ms")")
  kill -TERM "$floor_pid" "$service_pid" "$SIM_PID" 2>/dev/null || true
  wait "$floor_pid" "$service_pid" "$SIM_PID" 2>/dev/null || true
  pids=()
  state_took=$(took "$state_started")
  echo "compare: state document done in $state_took (the history's fill $fill_took; load average after $state_load_after)"
fi

if wants instructions; then
  f=$OUT/instructions/figures.txt
  if [[ $instr_status -ne 0 || ! -f $f ]]; then
    fault "instructions_per_datagram.sh failed (status $instr_status); its output: $OUT/instructions.log"
  else
    instr_service=$(awk '$1 == "service" && NF == 4 { print $4 }' "$f")
    instr_bare=$(awk '$1 == "bare" && NF == 4 { print $4 }' "$f")
    instr_datagrams=$(awk '$1 == "datagrams" { print $2 }' "$f")
    [[ -n $instr_service && -n $instr_bare ]] || fault "no instructions per datagram in $f"
  fi
  # Its log's last write is when it ended, which may be well before the wait.
  instr_took=$(took "$instr_started" "$(stat -c %.3Y "$OUT/instructions.log")")
  echo "compare: instructions done in $instr_took"
fi

# --- fan-out -------------------------------------------------------------------

if wants fanout; then
  fanout_started=$(now)
  fanout_load_before=$(loadavg)
  echo "compare: fan-out: $CLIENTS streams, ROUNDS=$ROUNDS of service and floor, ${FANOUT_SECONDS} s windows" \
    "(load average $fanout_load_before)"
  t=$OUT/fanout.tsv
  if ! "$build/bench/rozi_fanout" -build "$build" -floor "$build/bench/rozi_fanout_floor" -servers service,floor \
    -rounds "$ROUNDS" -clients "$CLIENTS" -seconds "$FANOUT_SECONDS" -summary "$t" >"$OUT/fanout.log" 2>&1; then
    fault "rozi_fanout failed: $(grep '^rozi_fanout: ' "$OUT/fanout.log" | tail -1); its output: $OUT/fanout.log"
  elif [[ $(awk -F'\t' 'NR > 1' "$t" | wc -l) -ne $((2 * ROUNDS)) ]]; then
    fault "rozi_fanout's summary ($t) does not hold $((2 * ROUNDS)) runs"
  else
    # server -> the median over the rounds of column c.
    median_of() {
      awk -F'\t' -v s="$1" -v c="$2" 'NR > 1 && $1 == s { print $c }' "$t" | sort -g |
        awk '{ v[NR] = $1 } END { print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }'
    }
    fan_service_p90=$(median_of service 6)
    fan_service_p99=$(median_of service 7)
    fan_floor_p90=$(median_of floor 6)
    fan_floor_p99=$(median_of floor 7)
    fan_complete=$(awk -F'\t' 'NR > 1 { n[$1]++; if ($10 == 1) ok[$1]++ }
      END { printf "service %d of %d runs, floor %d of %d", ok["service"], n["service"], ok["floor"], n["floor"] }' "$t")
    awk -F'\t' 'NR > 1 && ($10 != 1 || $12 != 0) { bad = 1 } END { exit bad }' "$t" ||
      fault "a sample did not reach every stream ($fan_complete complete; $OUT/fanout.log)"
    [[ $(awk -F'\t' 'NR > 1 { print $13 }' "$t" | sort -u | wc -l) -eq 1 ]] ||
      fault "the floor's event-stream head differs from the service's ($OUT/fanout.log)"
    fan_rounds=$(awk -F'\t' 'NR > 1 { p90[$3 " " $1] = $6; p99[$3 " " $1] = $7; if ($3 > last) last = $3 }
      END { for (i = 1; i <= last; i++)
              printf "%s%s/%s", (i > 1 ? ", " : ""), q(p90[i " service"], p90[i " floor"]), q(p99[i " service"], p99[i " floor"]) }
      function q(a, b) { return b > 0 ? sprintf("%.2f", a / b) : "-" }' "$t")
  fi
  fanout_load_after=$(loadavg)
  fanout_took=$(took "$fanout_started")
  echo "compare: fan-out done in $fanout_took (load average after $fanout_load_after)"
fi

# --- the table -------------------------------------------------------------------

ms() { awk -v d="$1" -v v="$2" 'BEGIN { printf "%.*f ms", d, v }'; }
row() { printf '| %-38s | %12s | %12s | %6s | %6s | %-4s |\n' "$@"; }
echo
row "path" "Rozi" "floor" "ratio" "goal" "met?"
printf '|%s|%s|%s|%s|%s|%s|\n' "$(printf -- '-%.0s' {1..40})" "$(printf -- '-%.0s' {1..14})" \
  "$(printf -- '-%.0s' {1..14})" "$(printf -- '-%.0s' {1..8})" "$(printf -- '-%.0s' {1..8})" "$(printf -- '-%.0s' {1..6})"
if wants state && [[ -n ${state_service_p50:-} ]]; then
  label="GET /api/state $(awk -v b="$state_size" 'BEGIN { printf "%.2f MB", b / 1e6 }'), p50"
  r=$(ratio "$state_service_p50" "$state_floor_p50")
  row "$label" "$(ms 3 "$state_service_p50")" "$(ms 3 "$state_floor_p50")" "$r" "1.1" "$(met "$r" 1.1)"
  r=$(ratio "$state_service_p90" "$state_floor_p90")
  row "GET /api/state, p90" "$(ms 3 "$state_service_p90")" "$(ms 3 "$state_floor_p90")" "$r" "-" "-"
fi
if wants fanout && [[ -n ${fan_service_p90:-} ]]; then
  r=$(ratio "$fan_service_p90" "$fan_floor_p90")
  row "fan-out to $CLIENTS streams, p90" "$(ms 1 "$fan_service_p90")" "$(ms 1 "$fan_floor_p90")" "$r" "1.1" \
    "$(met "$r" 1.1)"
  r=$(ratio "$fan_service_p99" "$fan_floor_p99")
  row "fan-out to $CLIENTS streams, p99" "$(ms 1 "$fan_service_p99")" "$(ms 1 "$fan_floor_p99")" "$r" "1.5" \
    "$(met "$r" 1.5)"
fi
if wants instructions && [[ -n ${instr_service:-} && -n ${instr_bare:-} ]]; then
  r=$(ratio "$instr_service" "$instr_bare")
  row "instructions per datagram" "$instr_service" "$instr_bare" "$r" "1.2" "$(met "$r" 1.2)"
fi
echo
if wants state && [[ -n ${state_service_p50:-} ]]; then
  echo "state document: curl's time_total, $STATE_ROUNDS requests each, one connection each (min $state_min ms," \
    "first byte p50 $state_first ms);" \
    "load average $state_load_before / $state_load_after; $state_took with the history's fill ($fill_took)"
fi
if wants fanout && [[ -n ${fan_service_p90:-} ]]; then
  echo "fan-out: capturedAt to the last stream, the median of ROUNDS=$ROUNDS (per round p90/p99 ratios: $fan_rounds);" \
    "every sample to every stream: $fan_complete; load average $fanout_load_before / $fanout_load_after; $fanout_took"
fi
if wants instructions && [[ -n ${instr_service:-} ]]; then
  echo "instructions: callgrind, $instr_datagrams datagrams; ${instr_took:-?} (during the history's fill" \
    "when the state document runs too); where they go: $OUT/instructions.log"
fi
echo "machine: $(nproc) CPUs for this run ($(getconf _NPROCESSORS_ONLN) online); load average before and after" \
  "the run: $started_load / $(loadavg); $(took "$started") in all"

if [[ ${#faults[@]} -gt 0 ]]; then
  echo
  echo "compare: the run is broken, the figures above are not to be trusted:" >&2
  printf '  %s\n' "${faults[@]}" >&2
  exit 1
fi
