#!/usr/bin/env bash
# The crash recording: the box test's Debian 12 guest (tests/box) with the
# package installed and running under systemd, its spool disk behind qemu's
# blklogwrites driver, so that every write the guest sends to the card, and
# every flush, is logged in order. rozi-sim plays a short track at eight
# times its pace (a lap about every 6 s, so the lap history commits often);
# captures rotate, batches are written, and everything is uploaded to a fake
# cloud on the host (fake_cloud.py, through qemu's guestfwd) and deleted, so
# blocks are freed and used again. In the middle, a restart and a kill -9
# (the next start recovers the capture left open).
#
#   tests/crash/record.sh RECORDING_DIR PACKAGE.deb ROZI-SIM
#   CRASH_PLAY_SECONDS (default 150) wall seconds of play
#
# RECORDING_DIR then holds base.img (the spool disk before the run: an empty
# ext4), spool.log (the write log), cloud/ (what the cloud accepted),
# sim.log (every datagram sent: "UNIX_NS BYTES") and meta.env. It is kept
# while its recipe (these scripts and the package's program) holds.
# Exit status 0 when recorded (or kept), and when it cannot be recorded here
# (no root, no image: said, and no meta.env is left); 1 on a failure.
{
set -uo pipefail
export LC_ALL=C

CRASH_SRC=$(cd "$(dirname "$0")" && pwd)
ROOT=$(cd "$CRASH_SRC/../.." && pwd)
BOX_SRC=$ROOT/tests/box
BOX_DIR=$ROOT/build/box
IMAGE_DIR=$BOX_DIR/image
[ $# -eq 3 ] || {
  echo "usage: $0 RECORDING_DIR PACKAGE.deb ROZI-SIM" >&2
  exit 2
}
REC=$(realpath -m "$1")
DEB=$(realpath "$2") && [ -f "$DEB" ] || {
  echo "$0: no package at $2" >&2
  exit 2
}
SIM=$(realpath "$3") && [ -x "$SIM" ] || {
  echo "$0: no rozi-sim at $3" >&2
  exit 2
}
RUN_DIR=$REC.run
PLAY_SECONDS=${CRASH_PLAY_SECONDS:-150}
# shellcheck source=tests/box/lib.sh
source "$BOX_SRC/lib.sh"
# As the box test does: a machine that cannot run the guest is said, not failed.
skip() {
  echo "crash recording not made: $*"
  exit 0
}

# The recipe: these scripts and the service's program in the package.
recipe=$( {
  cat "$CRASH_SRC/record.sh" "$CRASH_SRC/fake_cloud.py"
  dpkg-deb --fsys-tarfile "$DEB" | tar -xO ./usr/bin/rozi
  echo "$PLAY_SECONDS"
} | sha256sum | cut -d' ' -f1)
if [ -f "$REC/meta.env" ] && grep -qx "RECIPE=$recipe" "$REC/meta.env"; then
  note "crash recording kept: $REC (made by this recipe)"
  exit 0
fi
[ "$(id -u)" -eq 0 ] || skip "needs root (the guest image is built with mmdebstrap)"
"$ROOT/scripts/install-box-deps" || skip "the box test's tools could not be installed"

mkdir -p "$BOX_DIR/ssh"
exec 9>"$BOX_DIR/.lock"
flock -w 1200 9 || skip "another box run held $BOX_DIR/.lock for 20 minutes"
if [ ! -f "$BOX_DIR/ssh/id_ed25519" ]; then
  ssh-keygen -q -t ed25519 -N '' -C rozi-box -f "$BOX_DIR/ssh/id_ed25519" || skip "ssh-keygen failed"
fi
mapfile -t deb_deps < <(dpkg-deb -f "$DEB" Depends | tr ',' '\n' | sed 's/|.*//; s/(.*//; s/[[:space:]]//g' | grep -v '^$')
"$BOX_SRC/build-image.sh" "$IMAGE_DIR" "$BOX_DIR/ssh/id_ed25519.pub" "${deb_deps[@]}" ||
  skip "the guest image could not be built (log in $IMAGE_DIR/mmdebstrap.log)"

reap_earlier_run
rm -rf "$REC" "$RUN_DIR"
mkdir -p "$REC/cloud" "$RUN_DIR"
trap box_cleanup EXIT
trap 'box_cleanup; exit 130' INT TERM

qemu-img create -q -f qcow2 -b "$IMAGE_DIR/root.img" -F raw "$RUN_DIR/root.qcow2" || skip "qemu-img failed"
# A small card: a state of it is cheap to copy and check, and uploads and
# deletions make the file system use its blocks again within minutes.
truncate -s 128M "$RUN_DIR/spool.img" && mkfs.ext4 -q -F -L rozispool "$RUN_DIR/spool.img" || skip "mkfs.ext4 failed"
cp --sparse=always "$RUN_DIR/spool.img" "$REC/base.img"
: >"$REC/spool.log"

# The card's data under the write log, under the SD-card throttle.
VM_SPOOL_ARGS=(
  -blockdev "driver=file,node-name=spool-data,filename=$RUN_DIR/spool.img"
  -blockdev "driver=file,node-name=spool-logfile,filename=$REC/spool.log"
  -blockdev "driver=blklogwrites,node-name=spool-logged,file=spool-data,log=spool-logfile,log-sector-size=512"
  -object "throttle-group,id=sd,x-iops-total=$SD_IOPS,x-bps-write=$SD_BPS_WR,x-bps-read=$SD_BPS_RD"
  -blockdev "driver=throttle,node-name=spool,throttle-group=sd,file=spool-logged"
  -device virtio-blk-pci,drive=spool,addr=0x5
)
# The cloud: one fake_cloud.py per guest connection to 10.0.2.100:80.
VM_NET_EXTRA=",guestfwd=tcp:10.0.2.100:80-cmd:/usr/bin/python3 $CRASH_SRC/fake_cloud.py $REC/cloud"

vm_start || skip "qemu could not start: $(head -3 "$RUN_DIR/qemu.err" | tr '\n' ' ')"
vm_wait_ssh 300 || skip "the guest did not answer on ssh (console: $RUN_DIR/console.log)"
note "guest up; installing $(basename "$DEB")"
g_put "$DEB" || { echo "could not copy the package in" >&2; exit 1; }
g -t 600 "cd /root && DEBIAN_FRONTEND=noninteractive apt install -y ./$(basename "$DEB")" >"$RUN_DIR/apt.log" 2>&1 || {
  echo "apt install failed: $(tail -3 "$RUN_DIR/apt.log")" >&2
  exit 1
}
g "systemctl enable --now rozi" >/dev/null 2>&1
wait_service 120 || { echo "the service did not come up" >&2; exit 1; }
# The small card's reserve and history cap (not setup's flags): edge.json by
# hand, as its README allows.
g "runuser -u rozi -- rozi setup -device crash-box -cloud http://10.0.2.100 -api-key crash-recording-key" >/dev/null &&
  g "sed -i '0,/{/s//{\n  \"minFreeMB\": 16,\n  \"historyMB\": 16,/' $GUEST_CONFIG && runuser -u rozi -- rozi setup >/dev/null" &&
  g "systemctl restart rozi" && wait_service 120 || { echo "could not point the service at the fake cloud" >&2; exit 1; }
g "cat $GUEST_CONFIG" >"$RUN_DIR/edge.json"

# The play: one session, a restart at a third, a kill -9 at two thirds.
start_ns=$(now_ns)
note "playing $PLAY_SECONDS s"
# -duration is in the game's seconds: eight of them a wall second.
sim_start 4242 $((PLAY_SECONDS * 8)) -track 24 -speed 8 -rate 8
sleep $((PLAY_SECONDS / 3))
g "systemctl restart rozi" || echo "restart failed" >&2
sleep $((PLAY_SECONDS / 3))
g "systemctl kill -s KILL rozi" || echo "kill failed" >&2
sim_wait $((PLAY_SECONDS + 60))
end_ns=$(now_ns)
cp "$RUN_DIR/sim-4242.log" "$REC/sim.log"

# Everything uploaded (the last capture is closed within its period), then a
# clean stop and power-off, so the log is whole.
deadline=$(($(date +%s) + 180))
while [ "$(date +%s)" -lt "$deadline" ]; do
  left=$(g -t 30 "cd $GUEST_SPOOL && ls raw batches 2>/dev/null | grep -c '\\.\\(f1cap\\|json\\)'" 2>/dev/null)
  [ "${left:-1}" = 0 ] && break
  sleep 2
done
g -t 60 "journalctl -u rozi --no-pager -n 200" >"$RUN_DIR/journal.txt" 2>&1
note "sent $(wc -l <"$REC/sim.log") datagrams; left in the spool after the upload: ${left:-?} files; $(ls "$REC/cloud/raw" | wc -l) captures and $(ls "$REC/cloud/batches" | wc -l) batches in the cloud"
g "systemctl stop rozi; sync" || true
vm_poweroff

cat >"$REC/meta.env" <<EOF
RUN_START_NS=$start_ns
RUN_END_NS=$end_ns
SPOOL_IN_FS=.config/Veltrak/spool
RECIPE=$recipe
EOF
note "recorded: $(du -h "$REC/spool.log" | cut -f1) of write log in $REC"
[ "${CRASH_KEEP_RUN:-0}" = 1 ] || rm -rf "$RUN_DIR"
exit 0
}
