#!/usr/bin/env bash
# What a datagram costs the service in instructions, from its receipt to its
# bytes in the capture file, against the bare receive-and-writev loop, both
# under callgrind (rozi_instructions does the runs; see bench/README.md), then
# where the service's instructions go: its path's parts and the functions that
# cost the most, per datagram.
#
#   bench/instructions_per_datagram.sh BUILD_DIR    # SECONDS_OF_PLAY=5 KEEP=DIR
#
# Needs valgrind (Debian's package) and BUILD_DIR built with the target
# rozi_instructions (which builds rozi and rozi_bare_capture), without debug
# information (as the release preset builds) for the breakdown.
set -euo pipefail

build=${1:?usage: $0 BUILD_DIR}
build=$(cd "$build" && pwd)
seconds=${SECONDS_OF_PLAY:-5}
for tool in valgrind callgrind_annotate; do
  command -v "$tool" >/dev/null || { echo "$0: $tool not found (apt-get install valgrind)" >&2; exit 1; }
done
for bin in rozi bench/rozi_bare_capture bench/rozi_instructions; do
  [[ -x $build/$bin ]] || { echo "$0: $build/$bin is not built" >&2; exit 1; }
done

if [[ -n ${KEEP:-} ]]; then
  out=$KEEP
  mkdir -p "$out"
else
  out=$(mktemp -d)
  trap 'rm -rf "$out"' EXIT
fi

"$build/bench/rozi_instructions" -build "$build" -out "$out" -seconds "$seconds" -valgrind "$(command -v valgrind)" |
  tee "$out/figures.txt"
n=$(awk '$1 == "datagrams" { print $2 }' "$out/figures.txt")

# One line per function, "INCLUSIVE<TAB>SELF<TAB>NAME", from a run's output.
costs() {
  local incl self
  incl=$(mktemp) self=$(mktemp)
  callgrind_annotate --auto=no --inclusive=yes --threshold=100 "$1" 2>/dev/null | awk -f <(annotate_lines) >"$incl"
  callgrind_annotate --auto=no --threshold=100 "$1" 2>/dev/null | awk -f <(annotate_lines) >"$self"
  awk -F'\t' 'NR == FNR { self[$2] = $1; next } { print $1 "\t" (($2 in self) ? self[$2] : 0) "\t" $2 }' "$self" "$incl"
  rm -f "$incl" "$self"
}
# callgrind_annotate's "1,234 (5.6%)  FILE:FUNCTION [OBJECT]" lines as
# "1234<TAB>FUNCTION". A build with debug information splits a function into
# a line per source file its inlined code came from, and its inclusive costs
# then do not add up: give a build without (the release preset).
annotate_lines() {
  cat <<'AWK'
/^ *[0-9,]+ +\([ 0-9.]+%\) +[^ ]/ {
  line = $0
  sub(/^ +/, "", line)
  count = line; sub(/ .*/, "", count); gsub(/,/, "", count)
  name = line; sub(/^[0-9,]+ +\([ 0-9.]+%\) +/, "", name)
  if (name == "PROGRAM TOTALS") next
  sub(/^[^:]*:/, "", name)       # the source file, or ???
  sub(/ \[[^]]*\]$/, "", name)   # the object
  sum[name] += count
}
END { for (name in sum) print sum[name] "\t" name }
AWK
}

costs "$out/service-$n.out" >"$out/service-with.tsv"
costs "$out/service-0.out" >"$out/service-without.tsv"
# Per datagram: (with traffic - without) / datagrams, inclusive and self.
awk -F'\t' -v n="$n" 'NR == FNR { i0[$3] = $1; s0[$3] = $2; next }
  { printf "%.1f\t%.1f\t%s\n", ($1 - i0[$3]) / n, ($2 - s0[$3]) / n, $3 }' \
  "$out/service-without.tsv" "$out/service-with.tsv" >"$out/service-per-datagram.tsv"

part() {  # LABEL FUNCTION-PREFIX: the function's inclusive cost per datagram
  awk -F'\t' -v label="$1" -v fn="$2" 'index($3, fn) == 1 && !done { printf "  %-52s %7.0f\n", label, $1; done = 1 }
    END { if (!done) printf "  %-52s %7s\n", label, "-" }' "$out/service-per-datagram.tsv"
}

echo
echo "the service's path per datagram, inclusive (each with what it calls):"
part "intake loop (Intake::Run)" "rozi::live::Intake::Run("
part "  receive (recvmsg)" "recvmsg"
part "  its control messages (attachedTo)" "rozi::live::(anonymous namespace)::attachedTo("
part "  one datagram (Intake::take)" "rozi::live::Intake::take("
part "    clocks (TimePoint::Now)" "rozi::base::TimePoint::Now("
part "    forwarding (Forwarder::Send)" "rozi::live::Forwarder::Send("
part "    spool's refusal (Spool::Refusal)" "rozi::spool::Spool::Refusal"
part "    decode/apply (LiveStore::ApplyDatagram)" "rozi::live::LiveStore::ApplyDatagram("
part "      applyPacket" "rozi::telemetry::applyPacket("
part "        parseHeader" "rozi::telemetry::parseHeader("
part "          session UID as text (UidText)" "rozi::telemetry::UidText::UidText("
part "    queue (Spool::Enqueue)" "rozi::spool::Spool::Enqueue("
part "      RecordQueue::Push" "rozi::spool::CaptureRecorder::Enqueue("
part "capture writer (CaptureRecorder::run)" "rozi::spool::CaptureRecorder::run("
part "  record out of the queue (RecordQueue::recordAt)" "rozi::spool::RecordQueue::recordAt("
part "  write a run (Spool::RecordRun)" "rozi::spool::Spool::RecordRun("
part "    the copy kept until the next flush (appendRecord)" "rozi::spool::(anonymous namespace)::appendRecord("
part "    writev, all of them" "writev"
part "  write one on its own (Spool::RecordPacket)" "rozi::spool::Spool::RecordPacket("
part "    space reserve read (roomLocked)" "rozi::spool::Spool::roomLocked("
part "  lap history's copy (LapHistory::Recorded)" "rozi::live::LapHistory::Recorded("
part "  flush (Spool::SyncCapture)" "rozi::spool::Spool::SyncCapture("
part "  gathering pause (SleepUntil)" "bool rozi::base::SleepUntil<"
part "  idle capture end (Spool::EndCaptureIfDue)" "rozi::spool::Spool::EndCaptureIfDue("

echo
echo "the service's most costly functions per datagram, by their own instructions (self, inclusive):"
# awk reads the whole list: head would close the pipe early, and sort's
# SIGPIPE would fail the script under pipefail.
sort -t$'\t' -k2,2 -g -r "$out/service-per-datagram.tsv" |
  awk -F'\t' 'NR <= 20 { name = $3; if (length(name) > 110) name = substr(name, 1, 107) "..."; printf "  %7.0f %7.0f  %s\n", $2, $1, name }'
echo
echo "callgrind's files: $out${KEEP:+ (kept)}"
