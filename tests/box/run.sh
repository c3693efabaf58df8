#!/usr/bin/env bash
# The box test: the real Debian package of Rozi on a Debian 12 machine with
# systemd, its spool on a disk as slow as an SD card, and power cuts. The
# machine is a qemu guest under software emulation (never KVM), reached over
# ssh through host forwards bound to 127.0.0.1, with no other network. The
# host's rozi-sim plays to it through a UDP forward and logs every datagram
# it sends, so every count below is exact: sent by the sim, dropped by the
# guest's kernel, recorded in the spool, lost at a stop or a cut.
#
#   tests/box/run.sh short|full PACKAGE.deb ROZI-SIM
#   tests/box/run.sh image PACKAGE.deb
#
# The package's architecture picks the guest: amd64 (build/box/image, run,
# summary.txt) or arm64, under qemu-system-aarch64 on its generic Arm board
# (build/box/image-arm64, run-arm64, summary-arm64.txt, a lock of its own).
# rozi-sim runs on the host either way.
#
# short: the checks `make test` runs (3 power cuts, 1 minute of play);
# full: 20 power cuts and 10 minutes of play (about an hour);
# image: only builds the guest image for PACKAGE.deb (3 minutes from nothing,
# mostly waiting on Debian's archive), so that `make test` can have it made
# in the background while its browser and fuzz steps run; a run started
# meanwhile waits for it.
# Settings from the environment:
#   BOX_SCENARIOS  which scenarios, in this order (default: all):
#                  boot kill stop upgrade stall play cuts purge; and, on
#                  demand, history (what the lap history costs the card)
#   BOX_CUTS       number of power cuts (3 short, 20 full)
#   BOX_PLAY_SECONDS  length of the SD-card play (60 short, 600 full)
#   BOX_SEED       seed of the random cut moments (printed in the summary)
#   BOX_HARVEST=1  after each cut, before the next boot, keep every capture
#                  left open, as the file system has it after its journal is
#                  replayed, in build/box/harvest/cutN/
#
# Exit status 0 when every check held, or when the test cannot run here
# ("box test skipped: ..."); 1 when a check failed (each failure says what and
# where); 2 on a usage error. The summary goes to standard output and to
# build/box/summary.txt (summary-arm64.txt for arm64).
# The whole script is one group, read to its end before it runs, so that an
# edit of this file during a run (an hour long) cannot change the run.
{
set -uo pipefail
export LC_ALL=C

BOX_SRC=$(cd "$(dirname "$0")" && pwd)
ROOT=$(cd "$BOX_SRC/../.." && pwd)
BOX_DIR=$ROOT/build/box
# shellcheck source=tests/box/lib.sh
source "$BOX_SRC/lib.sh"

usage() {
  echo "usage: $0 short|full PACKAGE.deb ROZI-SIM, or $0 image PACKAGE.deb" >&2
  exit 2
}
BOX_RUN=${1:-}
case "$BOX_RUN" in
  short | full) [ $# -eq 3 ] || usage ;;
  image) [ $# -eq 2 ] || usage ;;
  *) usage ;;
esac
DEB=$(realpath "$2" 2>/dev/null) || usage
[ -f "$DEB" ] || {
  echo "$0: no package at $2" >&2
  exit 2
}
SIM=""
[ "$BOX_RUN" = image ] || SIM=$(realpath "$3" 2>/dev/null) || usage
[ "$BOX_RUN" = image ] || [ -x "$SIM" ] || {
  echo "$0: no rozi-sim at $3" >&2
  exit 2
}
BOX_ARCH=$(dpkg-deb -f "$DEB" Architecture)
box_arch "$BOX_ARCH" || {
  echo "$0: no guest for the package's architecture '$BOX_ARCH'" >&2
  exit 2
}
# amd64 keeps the names it always had; another guest has its own image, run,
# summary and lock, so that each architecture's image stays cached.
SUFFIX=""
[ "$BOX_ARCH" = amd64 ] || SUFFIX=-$BOX_ARCH
RUN_DIR=$BOX_DIR/run$SUFFIX
IMAGE_DIR=$BOX_DIR/image$SUFFIX
BOX_SUMMARY=$BOX_DIR/summary$SUFFIX.txt
HARVEST_DIR=$BOX_DIR/harvest$SUFFIX

if [ "$BOX_RUN" = short ]; then
  CUTS=${BOX_CUTS:-3}
  PLAY_SECONDS=${BOX_PLAY_SECONDS:-60}
  CUT_PLAY_MAX=20
else
  CUTS=${BOX_CUTS:-20}
  PLAY_SECONDS=${BOX_PLAY_SECONDS:-600}
  CUT_PLAY_MAX=60
fi
SCENARIOS=${BOX_SCENARIOS:-boot kill stop upgrade stall play cuts purge}
SEED=${BOX_SEED:-$(($(date +%s) % 100000))}
RANDOM=$SEED
STALL_SECONDS=30
STALL_IOPS=2

[ "$(id -u)" -eq 0 ] || skip "needs root (it builds a disk image with mmdebstrap); run as root"

mkdir -p "$BOX_DIR"
LOCK=$BOX_DIR/.lock$SUFFIX
exec 9>"$LOCK"
# Another run, or the image being built for this one in the background,
# holds the lock: wait for it, bounded by an image build on a slow archive.
LOCK_WAIT=1200
if ! flock -n 9; then
  note "waiting up to $LOCK_WAIT s for another box run (or its image build) to let go of $LOCK"
  flock -w "$LOCK_WAIT" 9 || skip "another box test held $LOCK for $LOCK_WAIT s"
fi

box_deps=()
[ "$BOX_ARCH" = amd64 ] || box_deps=(--arm64)
"$ROOT/scripts/install-box-deps" "${box_deps[@]}" ||
  skip "its tools could not be installed (scripts/install-box-deps failed, see above)"

mkdir -p "$BOX_DIR/ssh"
if [ "$BOX_RUN" != image ]; then
  reap_earlier_run
  rm -rf "$RUN_DIR"
  mkdir -p "$RUN_DIR"
  [ "${BOX_HARVEST:-0}" = 1 ] && rm -rf "$HARVEST_DIR"
  trap box_cleanup EXIT
fi
# Interrupted: the guest goes, and what was measured so far is still told.
trap 'box_cleanup; fail "interrupted by a signal"; declare -F print_summary >/dev/null && print_summary; exit 130' INT TERM

# --- the guest image, the checker, the newer package ----------------------------

if [ ! -f "$BOX_DIR/ssh/id_ed25519" ]; then
  ssh-keygen -q -t ed25519 -N '' -C rozi-box -f "$BOX_DIR/ssh/id_ed25519" || skip "ssh-keygen failed"
fi

# The run-time libraries of the package, taken from its own Depends, so that
# `apt install ./rozi_*.deb` resolves offline from what the image holds.
mapfile -t deb_deps < <(dpkg-deb -f "$DEB" Depends | tr ',' '\n' | sed 's/|.*//; s/(.*//; s/[[:space:]]//g' | grep -v '^$')
note "guest image (cached in $IMAGE_DIR while its recipe holds)"
"$BOX_SRC/build-image.sh" --arch "$BOX_ARCH" "$IMAGE_DIR" "$BOX_DIR/ssh/id_ed25519.pub" "${deb_deps[@]}"
image_status=$?
if [ "$BOX_RUN" = image ]; then
  # A failure here is said again, and judged, by the run that needs the image.
  if [ "$image_status" -eq 0 ]; then
    note "guest image ready in $IMAGE_DIR"
  else
    note "guest image not built (status $image_status; log in $IMAGE_DIR/mmdebstrap.log)"
  fi
  exit "$image_status"
fi
case $image_status in
  0) ;;
  3) skip "Debian's archive could not be reached to build the guest image (mmdebstrap, log in $IMAGE_DIR/mmdebstrap.log)" ;;
  4)
    echo "FAIL [image] the package depends on what Debian 12 does not have: $(dpkg-deb -f "$DEB" Depends) (log in $IMAGE_DIR/mmdebstrap.log)" >&2
    exit 1
    ;;
  5) skip "this machine cannot run $BOX_ARCH programs to build the guest image (binfmt_misc and qemu-user, see above)" ;;
  *) skip "the guest image could not be built (log in $IMAGE_DIR/mmdebstrap.log)" ;;
esac

# The capture checker runs on the host (the harvest) and in the guest: for
# arm64 both builds in build/box/arm64, the guest's static, as the guest has
# no compiler and the cross toolchain's C++ library need not be the guest's.
HOST_CAPCHECK=$BOX_DIR/capcheck
GUEST_CAPCHECK=$HOST_CAPCHECK
if [ "$BOX_ARCH" = arm64 ]; then
  mkdir -p "$BOX_DIR/arm64"
  HOST_CAPCHECK=$BOX_DIR/arm64/capcheck-host
  GUEST_CAPCHECK=$BOX_DIR/arm64/capcheck
  aarch64-linux-gnu-g++ -std=c++20 -O2 -static -o "$GUEST_CAPCHECK" "$BOX_SRC/capcheck.cpp" ||
    skip "the capture checker did not build for arm64 (aarch64-linux-gnu-g++)"
fi
g++ -std=c++20 -O2 -o "$HOST_CAPCHECK" "$BOX_SRC/capcheck.cpp" || skip "the capture checker did not build"

# The upgrade: the same package with a higher version.
VERSION=$(dpkg-deb -f "$DEB" Version)
NEW_VERSION="$VERSION+box1"
mkdir -p "$RUN_DIR/upgrade"
dpkg-deb -R "$DEB" "$RUN_DIR/upgrade/tree" &&
  sed -i "s/^Version: .*/Version: $NEW_VERSION/" "$RUN_DIR/upgrade/tree/DEBIAN/control" &&
  dpkg-deb -b "$RUN_DIR/upgrade/tree" "$RUN_DIR/upgrade/rozi_${NEW_VERSION}_$BOX_ARCH.deb" >/dev/null ||
  skip "could not repack the package with a newer version"
UPGRADE_DEB=$RUN_DIR/upgrade/rozi_${NEW_VERSION}_$BOX_ARCH.deb

# --- figures for the summary ----------------------------------------------------

BOOTS=()      # "label seconds": boot to the unit's activation, in the guest's clock
LOSSES=()     # datagrams lost per play cut
CUT_LINES=()  # one line per cut
HISTORY_LINES=()  # the lap history after each play cut
declare -A FIG
UID_BASE=$((((RANDOM << 15) | RANDOM) * 1000 + 1000))
UID_N=0
# A fresh session UID per play, so that each play's records are counted
# apart; in NEXT_UID (a command substitution would lose the count).
next_uid() {
  UID_N=$((UID_N + 1))
  NEXT_UID=$((UID_BASE + UID_N))
}

# Waits until the service's received count reaches at least $1 (bounded).
wait_received() {
  local want=$1 limit=${2:-60} v
  local deadline=$(($(date +%s) + limit))
  while [ "$(date +%s)" -lt "$deadline" ]; do
    v=$(metric rozi_datagrams_received_total)
    [ -n "$v" ] && [ "$v" -ge "$want" ] && return 0
    sleep 1
  done
  return 1
}

# The unit's activation, in seconds since the guest's kernel started.
note_boot() {
  local us
  us=$(g -t 30 'systemctl show -p ActiveEnterTimestampMonotonic --value rozi')
  if [ -n "$us" ] && [ "$us" -gt 0 ] 2>/dev/null; then
    BOOTS+=("$1 $(awk -v u="$us" 'BEGIN { printf "%.1f", u / 1e6 }')")
  fi
}

boot_id() { g -t 20 'cat /proc/sys/kernel/random/boot_id' 2>/dev/null; }

# --- the spool's files: what a cut or a stop may leave --------------------------

CHECKED=$RUN_DIR/checked-captures # "raw/NAME SIZE" of every capture checked
BATCH_MIRROR=$RUN_DIR/batches
touch "$CHECKED"
mkdir -p "$BATCH_MIRROR"

# Checks the spool while the service runs and nothing plays: no capture left
# open and no temporary batch file once the service started (after a play,
# the service closes its last capture within its capture period, 15 s, of the
# last datagram: that long is waited for, and more); every capture
# not seen before reads cleanly (rozi-cap inspect) and holds no impossible
# record (capcheck); every capture seen before is still there, unchanged; every
# batch file parses as JSON. $1 names the moment.
spool_check() {
  local when=$1 listing left
  local deadline=$(($(date +%s) + 45))
  while :; do
    # A file renamed while find lists (a capture closed) is no error.
    if ! listing=$(g -t 120 "cd $GUEST_SPOOL && { find raw batches -maxdepth 1 -type f -printf '%p %s\n' 2>/dev/null; true; }"); then
      fail "$when: cannot list the spool $GUEST_SPOOL"
      return 1
    fi
    left=$(grep -E '\.(open|tmp) [0-9]+$' <<<"$listing")
    [ -n "$left" ] && [ "$(date +%s)" -lt "$deadline" ] || break
    sleep 1
  done
  [ -z "$left" ] || fail "$when: left unfinished in $GUEST_SPOOL while the service runs idle: $(tr '\n' ' ' <<<"$left")"

  local now_caps="$RUN_DIR/caps.now"
  grep -E '^raw/.*\.f1cap [0-9]+$' <<<"$listing" | sort >"$now_caps"
  local gone
  gone=$(comm -23 <(sort "$CHECKED") "$now_caps")
  [ -z "$gone" ] || fail "$when: closed captures gone or changed since they were checked (name size): $(head -5 <<<"$gone" | tr '\n' ' ')"
  local new
  new=$(comm -13 <(sort "$CHECKED") "$now_caps" | cut -d' ' -f1)
  if [ -n "$new" ]; then
    local out bad
    out=$(g -t 600 "cd $GUEST_SPOOL && xargs -r /root/capcheck" <<<"$new")
    bad=$(grep -v '^token ' <<<"$out" | grep -Ev ' end clean( zeros@[0-9]+)?$')
    [ -z "$bad" ] || fail "$when: captures with a cut-off end or an impossible record (file records payload end): $(head -5 <<<"$bad" | tr '\n' ';')"
    out=$(g -t 600 "cd $GUEST_SPOOL && xargs -r rozi-cap inspect" <<<"$new")
    bad=$(awk '/^[^ ]/ { f = $0 } /^  end / && $2 != "clean" { print f ": " $0 }' <<<"$out")
    [ -z "$bad" ] || fail "$when: rozi-cap inspect finds captures that do not end clean: $(head -5 <<<"$bad" | tr -s ' ' | tr '\n' ';')"
    local n
    n=$(grep -c . <<<"$new")
    [ "$(grep -c '^  end ' <<<"$out")" -eq "$n" ] || fail "$when: rozi-cap inspect did not read all $n new captures: $(head -3 <<<"$out")"
  fi
  cp "$now_caps" "$CHECKED"

  local batches
  batches=$(grep -E '^batches/.*\.json [0-9]+$' <<<"$listing" | cut -d' ' -f1 | sort |
    comm -23 - <(cd "$BATCH_MIRROR" && find batches -type f 2>/dev/null | sort))
  if [ -n "$batches" ]; then
    g -t 300 "cd $GUEST_SPOOL && tar -cf - -T -" <<<"$batches" | tar -xf - -C "$BATCH_MIRROR" ||
      fail "$when: could not copy the new batch files out of the guest"
    local unparsed
    unparsed=$(cd "$BATCH_MIRROR" && /usr/bin/python3 -c '
import json, sys
for name in sys.stdin.read().split():
    try:
        with open(name, "rb") as f:
            json.load(f)
    except Exception as e:
        print(name, e)
' <<<"$batches")
    [ -z "$unparsed" ] || fail "$when: batch files that are not JSON: $(head -5 <<<"$unparsed" | tr '\n' ';')"
  fi
  return 0
}

# The guest's UDP counters at the start of a counted play (udp_snap), and
# where that play's datagrams went, for a failure message: account SENT
# RECEIVED KERNEL-DROPS RECORDED (the service's counts; its metrics start
# again at each restart, so the caller adds them up).
# The host's count covers every UDP socket of the machine, qemu's forward
# among them: a hint, not a figure of this play alone.
host_rcvbuf_errors() { awk '/^Udp:/ { if (!h) { for (i = 1; i <= NF; i++) if ($i == "RcvbufErrors") c = i; h = 1 } else print $c }' /proc/net/snmp; }
udp_snap() {
  read -r UDP_RB0 UDP_NP0 < <(udp_stats)
  HOST_RB0=$(host_rcvbuf_errors)
}
account() {
  local rb np
  read -r rb np < <(udp_stats)
  echo "sent by the sim $1, received by the service $2, kernel drops $3 (guest Udp RcvbufErrors $((rb - UDP_RB0)))," \
    "arrived while no socket was bound $((np - UDP_NP0)) (guest Udp NoPorts), recorded in the spool $4;" \
    "the host's Udp RcvbufErrors (all its sockets, qemu's forward too) grew by $(($(host_rcvbuf_errors) - HOST_RB0))"
}

# --- scenarios --------------------------------------------------------------------

install_package() {
  SCENARIO=install
  note "installing $(basename "$DEB") with apt in the guest"
  local guest_arch
  guest_arch=$(g 'dpkg --print-architecture')
  [ "$guest_arch" = "$BOX_ARCH" ] || {
    fail "the guest's architecture is '$guest_arch', the package's $BOX_ARCH"
    return 1
  }
  g_put "$DEB" "$GUEST_CAPCHECK" || {
    fail "could not copy the package into the guest"
    return 1
  }
  if ! g -t 600 "cd /root && DEBIAN_FRONTEND=noninteractive apt install -y ./$(basename "$DEB")" >"$RUN_DIR/apt-install.log" 2>&1; then
    fail "apt install ./$(basename "$DEB") failed in the guest: $(tail -5 "$RUN_DIR/apt-install.log" | tr '\n' ' ')"
    return 1
  fi
  if [ "$(g 'systemctl is-enabled rozi')" != enabled ]; then
    g 'systemctl enable --now rozi' >/dev/null 2>&1 || {
      fail "systemctl enable --now rozi failed"
      return 1
    }
  fi
  wait_service 120 || {
    fail "the service is not active with its API answering 120 s after the install: $(g 'systemctl status --no-pager rozi | tail -5' | tr '\n' ' ')"
    return 1
  }
  # A configuration of the user's own, whose bytes the upgrade must keep.
  g 'test -e '"$GUEST_CONFIG"' || runuser -u rozi -- rozi setup -device rozi-box' >/dev/null ||
    fail "runuser -u rozi -- rozi setup -device rozi-box failed"
  return 0
}

# The reboot during play, then what must hold at boot.
scenario_boot() {
  local uid base t old new
  next_uid
  uid=$NEXT_UID
  base=$(metric rozi_datagrams_received_total)
  old=$(boot_id)
  sim_start "$uid"
  wait_received $((base + 1000)) 60 || fail "the service received under 1000 datagrams in 60 s of play"
  t=$(now_ns)
  g -t 30 'systemctl reboot' >/dev/null 2>&1
  sim_stop
  ssh_reset
  local deadline=$(($(date +%s) + 300))
  new=$old
  while [ "$(date +%s)" -lt "$deadline" ]; do
    new=$(boot_id)
    [ -n "$new" ] && [ "$new" != "$old" ] && break
    ssh_reset
    sleep 2
  done
  if [ -z "$new" ] || [ "$new" = "$old" ]; then
    fail "the guest did not come back within 300 s of systemctl reboot (console: $RUN_DIR/console.log)"
    return 1
  fi
  if ! wait_service 120; then
    fail "rozi is not active with its API answering 120 s after the boot: $(g 'systemctl is-active rozi; journalctl -b -u rozi --no-pager | tail -3' | tr '\n' ' ')"
    return 1
  fi
  note_boot reboot
  g 'systemd-analyze time; systemd-analyze critical-chain rozi.service' 2>/dev/null | grep -v '^$' | head -8 | sed 's/^/    /'
  [ "$(g 'systemctl is-enabled rozi')" = enabled ] || fail "rozi.service is not enabled"
  g "journalctl -b -u rozi --no-pager | grep -q 'Veltrak Rozi $VERSION: http://'" ||
    fail "no start line ('Veltrak Rozi $VERSION: http://...') in this boot's journal of rozi"
  local want have
  want=$(g "sed -n 's/^[[:space:]]*net.core.rmem_max[[:space:]]*=[[:space:]]*//p' /usr/lib/sysctl.d/60-rozi.conf")
  have=$(g 'sysctl -n net.core.rmem_max')
  [ -n "$want" ] && [ "$want" = "$have" ] ||
    fail "net.core.rmem_max is '$have' at boot, the drop-in /usr/lib/sysctl.d/60-rozi.conf says '$want'"
  have=$(metric rozi_receive_buffer_bytes)
  FIG[rcvbuf]=$have
  [ -n "$have" ] && [ "$have" -ge 4194304 ] ||
    fail "the intake socket's receive buffer (rozi_receive_buffer_bytes) is '$have', under 4 MiB"
  local status
  status=$(g 'runuser -u rozi -- rozi status' 2>&1) || fail "runuser -u rozi -- rozi status failed: $status"
  grep -q '"ok":true' <<<"$status" || fail "rozi status does not say ok: $status"

  local s r
  read -r s _ < <(sent "$uid" "$t")
  read -r r _ < <(recorded "$uid")
  FIG[reboot]="sent before the reboot $s, recorded $r"
  [ "$r" -ge "$s" ] || fail "datagrams sent before systemctl reboot not recorded: $((s - r)) of $s (recorded $r)"
  read -r s _ < <(sent "$uid")
  [ "$r" -le "$s" ] || fail "more records ($r) than datagrams sent ($s) for session $uid"
  spool_check "after the reboot"
}

# kill -9 of the service's main process: systemd brings it back, the capture it
# left open is recovered, and nothing it had received is lost.
scenario_kill() {
  local uid base pid nr received_before t
  next_uid
  uid=$NEXT_UID
  base=$(metric rozi_datagrams_received_total)
  pid=$(g 'systemctl show -p MainPID --value rozi')
  nr=$(g 'systemctl show -p NRestarts --value rozi')
  udp_snap
  sim_start "$uid"
  wait_received $((base + 1500)) 60 || fail "the service received under 1500 datagrams in 60 s of play"
  # The game pauses, so that what the service has received when it is killed
  # is known exactly; its capture is still open.
  kill -STOP "$SIM_PID"
  t=$(now_ns)
  received_before=$(settled_metric rozi_datagrams_received_total 60)
  received_before=$((received_before - base))
  g "date +%s >/root/kill-time; kill -KILL $pid" || fail "kill -KILL of rozi's main process $pid failed"
  local deadline=$(($(date +%s) + 60)) newpid="$pid"
  while [ "$(date +%s)" -lt "$deadline" ]; do
    newpid=$(g -t 20 'systemctl show -p MainPID --value rozi')
    [ -n "$newpid" ] && [ "$newpid" != 0 ] && [ "$newpid" != "$pid" ] && break
    sleep 1
  done
  if [ "$newpid" = "$pid" ] || ! wait_service 60; then
    fail "systemd did not bring rozi back within 60 s of kill -9 (MainPID $pid, now '$newpid')"
    sim_stop
    return 1
  fi
  local nr2
  nr2=$(g 'systemctl show -p NRestarts --value rozi')
  [ "$nr2" -gt "$nr" ] 2>/dev/null || fail "NRestarts did not grow ($nr, then $nr2)"
  g "journalctl -u rozi --no-pager --since @\$(cat /root/kill-time) | grep -q 'recovered capture ${uid}__'" ||
    fail "no 'recovered capture ${uid}__...' line in the journal after the kill: $(g "journalctl -u rozi --no-pager --since @\$(cat /root/kill-time) | tail -4" | tr '\n' ' ')"
  # The game goes on against the new process, then ends.
  local base2 t_cont
  base2=$(metric rozi_datagrams_received_total)
  t_cont=$(now_ns)
  kill -CONT "$SIM_PID"
  wait_received $((base2 + 400)) 60 || fail "the restarted service received under 400 datagrams in 60 s"
  sim_stop
  local after s_before s r kd paused
  after=$(settled_metric rozi_datagrams_received_total 60)
  read -r s_before _ < <(sent "$uid" "$t")
  read -r s _ < <(sent "$uid")
  read -r r _ < <(recorded "$uid")
  kd=$(metric rozi_kernel_dropped_datagrams_total)
  # The count is exact only if the game really paused across the kill.
  paused=$(awk -v a="$t" -v b="$t_cont" 'NF == 2 && $1 > a && $1 < b { n++ } END { print n + 0 }' "$RUN_DIR/sim-$uid.log")
  FIG[kill]="sent $s ($s_before before the kill, all of them received: $received_before), recorded $r"
  [ "$received_before" -eq "$s_before" ] ||
    fail "before the kill the service had received $received_before of the $s_before datagrams sent"
  if [ "$paused" -ne 0 ]; then
    note "the sim sent $paused datagrams while it should have been paused: only what the killed process had received is counted"
    [ "$r" -ge "$received_before" ] || fail "records lost across the kill: $r recorded of the $received_before received before it"
  elif [ "$r" -ne "$s" ]; then
    fail "datagrams lost across the kill: $(account "$s" "$received_before before the kill + $((after - base2)) after it" "$kd" "$r"); journal: $(g "journalctl -u rozi --no-pager --since @\$(cat /root/kill-time)" | tail -n 6 | tr '\n' ' ')"
  fi
  spool_check "after kill -9"
}

# systemctl stop during play: every datagram sent before it is recorded, and
# the last capture is closed, not left open.
scenario_stop() {
  local uid base t
  next_uid
  uid=$NEXT_UID
  udp_snap
  base=$(metric rozi_datagrams_received_total)
  sim_start "$uid"
  wait_received $((base + 1000)) 60 || fail "the service received under 1000 datagrams in 60 s of play"
  local seen
  seen=$(metric rozi_datagrams_received_total)
  t=$(now_ns)
  g -t 60 'systemctl stop rozi' || fail "systemctl stop rozi failed"
  local t2
  t2=$(now_ns)
  sim_stop
  FIG[stop_s]=$(awk -v a="$t" -v b="$t2" 'BEGIN { printf "%.1f", (b - a) / 1e9 }')
  local left
  left=$(g "find $GUEST_SPOOL -name '*.open' -o -name '*.tmp'")
  [ -z "$left" ] || fail "files left unfinished by systemctl stop: $left"
  g 'systemctl start rozi' || fail "systemctl start rozi failed"
  wait_service 60 || fail "rozi did not come back after systemctl start"
  local s r all
  read -r s _ < <(sent "$uid" "$t")
  read -r all _ < <(sent "$uid")
  read -r r _ < <(recorded "$uid")
  FIG[stop]="sent before the stop $s, recorded $r, the stop took ${FIG[stop_s]} s"
  [ "$r" -ge "$s" ] ||
    fail "datagrams sent before systemctl stop not recorded: $((s - r)) lost at the stop; $(account "$s" "$((seen - base)) or more" "n/a" "$r")"
  [ "$r" -le "$all" ] || fail "more records ($r) than datagrams sent ($all) for session $uid"
  spool_check "after systemctl stop and start"
}

# apt install of a newer build over the running one, during play: the service
# is restarted on the new package, edge.json and the spool's files are kept
# byte for byte, and what was sent before the upgrade is recorded.
scenario_upgrade() {
  local uid base t sums pid
  sums=$(g "cd /var/lib/rozi/.config/Veltrak && sha256sum edge.json && find spool -type f \\( -name '*.f1cap' -o -name '*.json' \\) -print0 | xargs -0 -r sha256sum")
  [ -n "$sums" ] || fail "could not checksum edge.json and the spool"
  g_put "$UPGRADE_DEB" || fail "could not copy the newer package into the guest"
  pid=$(g 'systemctl show -p MainPID --value rozi')
  next_uid
  uid=$NEXT_UID
  base=$(metric rozi_datagrams_received_total)
  sim_start "$uid"
  wait_received $((base + 1000)) 60 || fail "the service received under 1000 datagrams in 60 s of play"
  t=$(now_ns)
  if ! g -t 600 "cd /root && DEBIAN_FRONTEND=noninteractive apt install -y ./$(basename "$UPGRADE_DEB")" >"$RUN_DIR/apt-upgrade.log" 2>&1; then
    fail "apt install of $NEW_VERSION over $VERSION failed: $(tail -5 "$RUN_DIR/apt-upgrade.log" | tr '\n' ' ')"
  fi
  sim_stop
  local v
  v=$(g "dpkg-query -W -f='\${Version}' rozi")
  [ "$v" = "$NEW_VERSION" ] || fail "the installed version is '$v' after the upgrade, not $NEW_VERSION"
  wait_service 60 || fail "rozi is not active after the upgrade"
  local newpid
  newpid=$(g 'systemctl show -p MainPID --value rozi')
  [ "$newpid" != "$pid" ] || fail "the upgrade did not restart the running service (MainPID still $pid)"
  local changed
  changed=$(g "cd /var/lib/rozi/.config/Veltrak && sha256sum -c --quiet 2>&1" <<<"$sums") || fail "edge.json or spool files changed by the upgrade: $(head -5 <<<"$changed" | tr '\n' ';')"
  local s r
  read -r s _ < <(sent "$uid" "$t")
  read -r r _ < <(recorded "$uid")
  FIG[upgrade]="$VERSION -> $NEW_VERSION, sent before the upgrade $s, recorded $r, $(grep -c . <<<"$sums") files kept"
  [ "$r" -ge "$s" ] || fail "datagrams sent before the upgrade not recorded: $((s - r)) of $s"
  read -r s _ < <(sent "$uid")
  [ "$r" -le "$s" ] || fail "more records ($r) than datagrams sent ($s) for session $uid"
  spool_check "after the upgrade"
}

# The card stalls: the spool disk throttled to a few I/O operations a second
# for a while during play, then released. The 4 MiB receive buffer must carry
# the intake through: every datagram recorded, no kernel drop.
scenario_stall() {
  local uid base kd0 rb0 io0 io1
  next_uid
  uid=$NEXT_UID
  base=$(metric rozi_datagrams_received_total)
  kd0=$(metric rozi_kernel_dropped_datagrams_total)
  udp_snap
  rb0=$UDP_RB0
  sim_start "$uid"
  wait_received $((base + 2000)) 60 || fail "the service received under 2000 datagrams in 60 s of play"
  local dev
  dev=$(g 'basename $(findmnt -no SOURCE /var/lib/rozi)')
  io0=$(g "awk '{ print \$10 }' /sys/block/$dev/stat")
  local r0 r1
  r0=$(metric rozi_datagrams_received_total)
  spool_throttle "$STALL_IOPS" "$SD_BPS_WR" "$SD_BPS_RD" || fail "QMP block_set_io_throttle failed"
  note "spool disk at $STALL_IOPS IOPS for $STALL_SECONDS s"
  # The stall is the scenario itself, not a wait for a condition.
  sleep "$STALL_SECONDS"
  r1=$(metric rozi_datagrams_received_total)
  io1=$(g "awk '{ print \$10 }' /sys/block/$dev/stat")
  spool_throttle "$SD_IOPS" "$SD_BPS_WR" "$SD_BPS_RD" || fail "QMP block_set_io_throttle (release) failed"
  # Play on after the release, so that what the stall held back drains.
  sleep 15
  sim_stop
  local received kd rb s r
  received=$(settled_metric rozi_datagrams_received_total 120)
  kd=$(metric rozi_kernel_dropped_datagrams_total)
  read -r rb _ < <(udp_stats)
  read -r s _ < <(sent "$uid")
  read -r r _ < <(recorded "$uid")
  FIG[stall_sent]=$s
  FIG[stall_recorded]=$r
  FIG[stall_kdrops]=$((kd - kd0))
  FIG[stall_rcvbuf]=$((rb - rb0))
  FIG[stall_during]=$((r1 - r0))
  FIG[stall_busy]=$(awk -v a="$io0" -v b="$io1" 'BEGIN { printf "%.1f", (b - a) / 1000 }')
  note "stall: sent $s, received $((received - base)), kernel drops $((kd - kd0)) (RcvbufErrors $((rb - rb0))), recorded $r; received during the stall $((r1 - r0)), spool disk busy ${FIG[stall_busy]} s of $STALL_SECONDS"
  [ "$((kd - kd0))" -eq 0 ] && [ "$((rb - rb0))" -eq 0 ] ||
    fail "the kernel dropped datagrams during the stall: $(account "$s" "$((received - base))" "$((kd - kd0))" "$r")"
  [ "$r" -eq "$s" ] || fail "datagrams not recorded across the stall: $((s - r)) lost; $(account "$s" "$((received - base))" "$((kd - kd0))" "$r")"
  spool_check "after the stall"
}

# The service's CPU time so far and the guest's clock: "PID TICKS UPTIME HZ",
# utime + stime of every thread of its main process, in clock ticks.
service_cpu() {
  g -t 30 'pid=$(systemctl show -p MainPID --value rozi); t=$(sed "s/.*) //" /proc/$pid/stat | awk "{ print \$12 + \$13 }");
    echo "$pid $t $(cut -d" " -f1 /proc/uptime) $(getconf CLK_TCK)"'
}

# A long play on the SD-card profile: nothing dropped, everything recorded,
# what the spool disk wrote per byte of telemetry, and the service's CPU use
# at the game's rate (rozi-sim's default) as a share of one of the guest's
# cores.
scenario_play() {
  local uid base kd0 rb0 dev w0 w1 cpu0 cpu1
  next_uid
  uid=$NEXT_UID
  dev=$(g 'basename $(findmnt -no SOURCE /var/lib/rozi)')
  base=$(metric rozi_datagrams_received_total)
  kd0=$(metric rozi_kernel_dropped_datagrams_total)
  udp_snap
  rb0=$UDP_RB0
  w0=$(g "sync; awk '{ print \$7 }' /sys/block/$dev/stat")
  note "playing $PLAY_SECONDS s"
  cpu0=$(service_cpu)
  sim_start "$uid" "$PLAY_SECONDS"
  sim_wait $((PLAY_SECONDS + 60))
  cpu1=$(service_cpu)
  # One process throughout, or the figure means nothing.
  FIG[play_cpu]=$(awk -v a="$cpu0" -v b="$cpu1" 'BEGIN {
    split(a, x, " "); split(b, y, " ")
    if (x[1] == "" || x[1] != y[1] || y[3] <= x[3]) { print "n/a (the service restarted)"; exit }
    cpu = (y[2] - x[2]) / y[4]; wall = y[3] - x[3]
    printf "%.1f%% of one core (%.2f s of CPU over %.1f s)", 100 * cpu / wall, cpu, wall }')
  local received kd rb s bytes r payload
  received=$(settled_metric rozi_datagrams_received_total 120)
  w1=$(g "sync; awk '{ print \$7 }' /sys/block/$dev/stat")
  kd=$(metric rozi_kernel_dropped_datagrams_total)
  read -r rb _ < <(udp_stats)
  read -r s bytes < <(sent "$uid")
  read -r r payload < <(recorded "$uid")
  FIG[play_sent]=$s
  FIG[play_recorded]=$r
  FIG[play_kdrops]=$((kd - kd0))
  FIG[play_rcvbuf]=$((rb - rb0))
  FIG[play_disk_bytes]=$(((w1 - w0) * 512))
  FIG[play_payload]=$payload
  FIG[play_wa]=$(awk -v d="$(((w1 - w0) * 512))" -v p="$payload" 'BEGIN { if (p > 0) printf "%.2f", d / p; else print "n/a" }')
  note "play: sent $s ($bytes bytes), recorded $r ($payload bytes), kernel drops $((kd - kd0)), spool disk wrote $(((w1 - w0) * 512)) bytes: ${FIG[play_wa]} per byte recorded; the service's CPU ${FIG[play_cpu]}"
  [ "$((kd - kd0))" -eq 0 ] && [ "$((rb - rb0))" -eq 0 ] ||
    fail "the kernel dropped datagrams during $PLAY_SECONDS s of play: $(account "$s" "$((received - base))" "$((kd - kd0))" "$r")"
  [ "$r" -eq "$s" ] || fail "datagrams not recorded in $PLAY_SECONDS s of play: $((s - r)) lost; $(account "$s" "$((received - base))" "$((kd - kd0))" "$r")"
  spool_check "after the play"
}

# Keeps, for the record, every capture left open on the spool disk as it is
# after a cut: a copy of the image, its journal replayed by e2fsck, the
# captures dumped with debugfs.
harvest() {
  local n=$1 dir="$HARVEST_DIR/cut$1" img="$RUN_DIR/harvest.img"
  mkdir -p "$dir"
  cp --sparse=always "$RUN_DIR/spool.img" "$img"
  e2fsck -fy "$img" >"$dir/e2fsck.log" 2>&1
  local raw=/.config/Veltrak/spool/raw name
  for name in $(debugfs -R "ls -p $raw" "$img" 2>/dev/null | awk -F/ '$6 ~ /\.open$/ { print $6 }'); do
    debugfs -R "dump $raw/$name $dir/$name" "$img" >/dev/null 2>&1
  done
  rm -f "$img"
  if compgen -G "$dir/*.open" >/dev/null; then
    "$HOST_CAPCHECK" "$dir"/*.open | grep -v '^token' | sed "s|$BOX_DIR/||; s/^/    harvest: /"
  else
    note "harvest: cut $n left no open capture"
  fi
}

# The lap history's commits so far: "COUNT SUM_SECONDS", the sum unrounded.
commit_times() {
  g -t 30 'curl -sf --max-time 20 http://127.0.0.1:30726/metrics' 2>/dev/null |
    awk '$1 == "rozi_history_commit_duration_seconds_count" { c = $2 } $1 == "rozi_history_commit_duration_seconds_sum" { s = $2 } END { print c + 0, s + 0 }'
}

# What the lap history costs the SD card: the same play of laps (a short
# track at 8 times its pace, a lap every 6 s) with the history kept and then
# with historyMB 0, each with the bytes the spool disk wrote per byte
# recorded; and per lap kept, the bytes it added and the time of its commit
# (the service's own histogram). On demand: BOX_SCENARIOS=history.
scenario_history() {
  local dev secs=${BOX_HISTORY_SECONDS:-120} mode uid w0 w1 r payload laps0 laps1 c0 c1 s0 s1
  dev=$(g 'basename $(findmnt -no SOURCE /var/lib/rozi)')
  for mode in on off; do
    if [ "$mode" = off ]; then
      g "sed -i '1a\\  \"historyMB\": 0,' $GUEST_CONFIG && systemctl restart rozi" ||
        fail "could not turn the lap history off"
      wait_service 120 || fail "rozi did not come back with historyMB 0"
    fi
    next_uid
    uid=$NEXT_UID
    laps0=$(metric rozi_history_laps_kept_total)
    read -r c0 s0 < <(commit_times)
    w0=$(g "sync; awk '{ print \$7 }' /sys/block/$dev/stat")
    sim_start "$uid" $((secs * 8)) -track 24 -speed 8 -rate 8
    sim_wait $((secs + 60))
    settled_metric rozi_datagrams_received_total 120 >/dev/null
    sleep 2  # the last lap's commit
    w1=$(g "sync; awk '{ print \$7 }' /sys/block/$dev/stat")
    laps1=$(metric rozi_history_laps_kept_total)
    read -r c1 s1 < <(commit_times)
    read -r r payload < <(recorded "$uid")
    FIG[history_${mode}_bytes]=$(((w1 - w0) * 512))
    FIG[history_${mode}_payload]=$payload
    FIG[history_${mode}_laps]=$((laps1 - laps0))
    FIG[history_${mode}_wa]=$(awk -v d="$(((w1 - w0) * 512))" -v p="$payload" 'BEGIN { if (p > 0) printf "%.2f", d / p; else print "n/a" }')
    [ "$mode" = on ] && FIG[history_commit_ms]=$(awk -v c="$((c1 - c0))" -v s0="$s0" -v s1="$s1" 'BEGIN { if (c > 0) printf "%.1f", (s1 - s0) * 1000 / c; else print "n/a" }')
    note "history $mode: $r datagrams ($payload bytes) recorded, $((laps1 - laps0)) laps kept, spool disk wrote $(((w1 - w0) * 512)) bytes: ${FIG[history_${mode}_wa]} per byte recorded"
  done
  FIG[history_per_lap]=$(awk -v on="${FIG[history_on_bytes]}" -v off="${FIG[history_off_bytes]}" -v pon="${FIG[history_on_payload]}" \
    -v poff="${FIG[history_off_payload]}" -v n="${FIG[history_on_laps]}" \
    'BEGIN { if (n > 0 && poff > 0) printf "%.0f", (on - off * pon / poff) / n; else print "n/a" }')
  note "history: ${FIG[history_per_lap]} bytes written per lap kept, commit ${FIG[history_commit_ms]} ms on average"
  g "sed -i '/\"historyMB\": 0,/d' $GUEST_CONFIG && systemctl restart rozi" && wait_service 120 ||
    fail "could not turn the lap history back on"
}

# The lap history after a power cut: the database passes SQLite's own check
# and holds every lap it held before the cut (the lap in progress may go).
history_check() {
  local when=$1 before=$2 integrity missing after
  integrity=$(g -t 120 "sqlite3 -readonly $GUEST_SPOOL/history.db 'PRAGMA integrity_check' 2>&1")
  [ "$integrity" = ok ] || fail "$when: the lap history fails PRAGMA integrity_check: $(head -3 <<<"$integrity" | tr '\n' ' ')"
  after="$RUN_DIR/history.after"
  history_laps >"$after"
  missing=$(comm -23 "$before" "$after")
  [ -z "$missing" ] || fail "$when: laps committed before the cut are gone from the lap history: $(head -5 <<<"$missing" | tr '\n' ';')"
  HISTORY_LINES+=("$when: $(wc -l <"$before") laps kept before the cut, $(wc -l <"$after") after; integrity ok")
  note "lap history $when: $(wc -l <"$before") laps before the cut, all there; $(wc -l <"$after") now; integrity $integrity"
}

# Power cuts at random moments of play, and some during the boot after one:
# the box comes back by itself, leaves no unfinished file, and its captures
# hold only real records. The loss per cut: what the sim sent before the cut
# against what the spool holds for that cut's session.
scenario_cuts() {
  local i=1
  while [ "$i" -le "$CUTS" ]; do
    SCENARIO="cut $i"
    local uid base t r_at s r loss
    next_uid
    uid=$NEXT_UID
    base=$(metric rozi_datagrams_received_total)
    # A short track at 8 times its pace, 8 frames a second of its time (the
    # game's 64 a second): a lap ends every 6 s, for the history to keep.
    sim_start "$uid" 900 -track 24 -speed 8 -rate 8
    wait_received $((base + 200)) 60 || fail "the service received under 200 datagrams in 60 s of play"
    r_at=$((3 + RANDOM % (CUT_PLAY_MAX - 2)))
    # The cut's moment is the point: a random time into the play.
    sleep "$r_at"
    # What the lap history holds as the power goes: each of these laps was
    # committed before the cut and must be there after it.
    local kept="$RUN_DIR/history.before"
    history_laps >"$kept"
    vm_cut
    t=$(now_ns)
    sim_stop
    [ "${BOX_HARVEST:-0}" = 1 ] && harvest "$i"
    local cut_uid=$uid cut_t=$t cut_n=$i

    # Every fourth cut from the second comes while the box boots again.
    local boot_line=""
    if [ $((i + 1)) -le "$CUTS" ] && [ $(((i + 1) % 4)) -eq 2 ]; then
      i=$((i + 1))
      SCENARIO="cut $i"
      vm_start || {
        fail "qemu did not start again (its error: $(head -3 "$RUN_DIR/qemu.err"))"
        return 1
      }
      local buid b_at
      next_uid
      buid=$NEXT_UID
      sim_start "$buid"
      b_at=$((2 + RANDOM % 40))
      sleep "$b_at"
      vm_cut
      sim_stop
      [ "${BOX_HARVEST:-0}" = 1 ] && harvest "$i"
      boot_line="cut $i: ${b_at} s into the boot after cut $cut_n"
    fi

    SCENARIO="cut $cut_n"
    vm_start || {
      fail "qemu did not start again (its error: $(head -3 "$RUN_DIR/qemu.err"))"
      return 1
    }
    if ! vm_wait_ssh 300; then
      fail "the box did not come back within 300 s of the cut (console: $RUN_DIR/console.log)"
      return 1
    fi
    if ! wait_service 180; then
      fail "rozi is not active with its API answering 180 s after the boot that followed the cut: $(g 'systemctl is-active rozi; journalctl -b -u rozi --no-pager | tail -3' | tr '\n' ' ')"
      return 1
    fi
    note_boot "cut$cut_n"
    history_check "after cut $cut_n" "$kept"
    g "journalctl -b -u rozi --no-pager | grep -E 'recovered capture|removed capture|could not recover|left .* alone'" |
      sed 's/^/    /'
    spool_check "after cut $cut_n"
    read -r s _ < <(sent "$cut_uid" "$cut_t")
    read -r r _ < <(recorded "$cut_uid")
    loss=$((s - r))
    LOSSES+=("$loss")
    local played
    played=$(awk -v t="$cut_t" 'NR == 1 { printf "%.1f", (t - $1) / 1e9 }' "$RUN_DIR/sim-$cut_uid.log")
    CUT_LINES+=("cut $cut_n: ${played} s into play, sent $s, recorded $r, lost $loss")
    [ -n "$boot_line" ] && CUT_LINES+=("$boot_line")
    note "cut $cut_n: ${played} s into play, sent before the cut $s, recorded $r, lost $loss${boot_line:+; $boot_line}"
    [ "$loss" -ge 0 ] || fail "more records ($r) than datagrams sent before the cut ($s) for session $cut_uid"
    i=$((i + 1))
  done
}

# dpkg --purge with /var/lib/rozi a mount point of its own: it completes,
# and the user, its configuration and spool are gone.
scenario_purge() {
  local out
  out=$(g -t 300 'dpkg --purge rozi 2>&1')
  local rc=$?
  [ "$rc" -eq 0 ] || fail "dpkg --purge rozi exited with $rc: $(tail -5 <<<"$out" | tr '\n' ' ')"
  local st
  st=$(g "dpkg-query -W -f='\${Status}' rozi 2>/dev/null")
  case "$st" in "" | *not-installed) ;; *) fail "after the purge the package's status is '$st'" ;; esac
  g 'getent passwd rozi' >/dev/null && fail "the user rozi is still there after the purge"
  g 'getent group rozi' >/dev/null && fail "the group rozi is still there after the purge"
  g 'test -e /var/lib/rozi/.config' && fail "/var/lib/rozi/.config (configuration and spool) is still there after the purge"
  g 'test -e /etc/systemd/system/multi-user.target.wants/rozi.service' &&
    fail "the unit's enablement link is still there after the purge"
  g 'systemctl is-active --quiet rozi' && fail "rozi still runs after the purge"
  FIG[purge]="exit $rc, status '${st:-none}'"
}

stats() { sort -n | awk '{ v[NR] = $1 } END { if (NR == 0) { print "none"; exit } m = (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2; printf "min %s, median %s, max %s (%d values)\n", v[1], m, v[NR], NR }'; }
# The summary: every figure of the run, also in build/box/summary.txt.
print_summary() {
  {
    echo "box test summary: run $BOX_RUN, package $(basename "$DEB"), seed $SEED, $(date -u +%Y-%m-%dT%H:%M:%SZ)"
    echo "guest: Debian 12 $BOX_ARCH, $VM_QEMU ${VM_MACHINE[*]}, 2 vCPUs, 1 GiB"
    echo "SD-card profile of the spool disk: $SD_IOPS IOPS, $SD_BPS_WR B/s write, $SD_BPS_RD B/s read"
    echo "first boot to ssh: ${FIG[first_boot_s]:-n/a} s"
    echo "boot to rozi active (guest clock):"
    for b in "${BOOTS[@]}"; do echo "  $b s"; done
    [ ${#BOOTS[@]} -gt 0 ] && echo "  $(printf '%s\n' "${BOOTS[@]}" | awk '{ print $2 }' | stats)"
    echo "receive buffer: ${FIG[rcvbuf]:-n/a} bytes"
    echo "reboot: ${FIG[reboot]:-not run}"
    echo "kill -9: ${FIG[kill]:-not run}"
    echo "stop: ${FIG[stop]:-not run}"
    echo "upgrade: ${FIG[upgrade]:-not run}"
    echo "stall ($STALL_IOPS IOPS for $STALL_SECONDS s): sent ${FIG[stall_sent]:-n/a}, recorded ${FIG[stall_recorded]:-n/a}," \
      "kernel drops ${FIG[stall_kdrops]:-n/a} (RcvbufErrors ${FIG[stall_rcvbuf]:-n/a}), received during the stall ${FIG[stall_during]:-n/a}," \
      "spool disk busy ${FIG[stall_busy]:-n/a} s"
    echo "play ($PLAY_SECONDS s): sent ${FIG[play_sent]:-n/a}, recorded ${FIG[play_recorded]:-n/a}," \
      "kernel drops ${FIG[play_kdrops]:-n/a} (RcvbufErrors ${FIG[play_rcvbuf]:-n/a})," \
      "spool disk wrote ${FIG[play_disk_bytes]:-n/a} bytes for ${FIG[play_payload]:-n/a} bytes of telemetry:" \
      "write amplification ${FIG[play_wa]:-n/a}"
    echo "the service's CPU during the play (utime + stime, rozi-sim's default rate): ${FIG[play_cpu]:-n/a}"
    echo "power cuts:"
    for c in "${CUT_LINES[@]}"; do echo "  $c"; done
    echo "  loss per play cut (datagrams): ${LOSSES[*]:-none}; $(printf '%s\n' "${LOSSES[@]}" | grep . | stats)"
    [ -n "${FIG[history_on_wa]:-}" ] &&
      echo "lap history on the SD card: write amplification ${FIG[history_on_wa]} with it, ${FIG[history_off_wa]} without (historyMB 0);" \
        "${FIG[history_on_laps]} laps kept, ${FIG[history_per_lap]} bytes written per lap, commit ${FIG[history_commit_ms]} ms on average"
    echo "lap history after the cuts:"
    for c in "${HISTORY_LINES[@]}"; do echo "  $c"; done
    echo "purge: ${FIG[purge]:-not run}"
    echo -n "time per scenario:"
    for sc in install $SCENARIOS; do [ -n "${FIG[time_$sc]:-}" ] && echo -n " $sc ${FIG[time_$sc]} s"; done
    echo
    echo "total time: $(($(date +%s) - BOX_T0)) s"
    if [ ${#FAILURES[@]} -eq 0 ]; then
      echo "RESULT: every check held"
    else
      echo "RESULT: ${#FAILURES[@]} check(s) failed:"
      for f in "${FAILURES[@]}"; do echo "  $f"; done
    fi
  } | tee "$BOX_SUMMARY"
}

# --- the run ----------------------------------------------------------------------

note "run $BOX_RUN: package $(basename "$DEB"), seed $SEED, scenarios: $SCENARIOS"
qemu-img create -q -f qcow2 -b "$IMAGE_DIR/root.img" -F raw "$RUN_DIR/root.qcow2" ||
  skip "qemu-img could not make the root overlay"
truncate -s 4G "$RUN_DIR/spool.img" && mkfs.ext4 -q -F -L rozispool "$RUN_DIR/spool.img" ||
  skip "could not make the spool disk"

vm_start || skip "qemu could not start: $(head -3 "$RUN_DIR/qemu.err" | tr '\n' ' ')"
if ! vm_wait_ssh 300; then
  skip "qemu started but the guest did not answer on ssh within 300 s (console: $RUN_DIR/console.log)"
fi
FIG[first_boot_s]=$(awk -v a="$VM_STARTED_NS" -v b="$(now_ns)" 'BEGIN { printf "%.0f", (b - a) / 1e9 }')
note "guest up after ${FIG[first_boot_s]} s"

t0=$(date +%s)
install_package
installed=$?
FIG[time_install]=$(($(date +%s) - t0))
if [ "$installed" -eq 0 ]; then
  for sc in $SCENARIOS; do
    SCENARIO=$sc
    declare -F "scenario_$sc" >/dev/null || {
      fail "no scenario named $sc"
      continue
    }
    note "scenario $sc"
    t0=$(date +%s)
    "scenario_$sc"
    FIG["time_$sc"]=$(($(date +%s) - t0))
    SCENARIO=$sc
    if ! g -t 30 true 2>/dev/null; then
      fail "the guest no longer answers after scenario $sc; the remaining scenarios did not run"
      break
    fi
  done
fi
vm_poweroff

# --- the summary --------------------------------------------------------------------

print_summary

[ ${#FAILURES[@]} -eq 0 ]
exit
}
