# shellcheck shell=bash disable=SC2034 # its variables are run.sh's too
# The box test's machinery, sourced by tests/box/run.sh: the guest (qemu under
# software emulation), commands in it over ssh, qemu's QMP socket, the host's
# simulated game with its send log, and the reporting of checks.
#
# Every wait here is bounded; the caller's EXIT trap calls box_cleanup, which
# kills qemu and the simulator whatever happened.

# --- reporting ---------------------------------------------------------------

BOX_T0=$(date +%s)
FAILURES=()
SCENARIO=setup

note() { printf '[box %4ds] %s\n' "$(($(date +%s) - BOX_T0))" "$*"; }

# A product check failed: what and where; the run goes on and exits non-zero.
fail() {
  FAILURES+=("[$SCENARIO] $*")
  printf '[box %4ds] FAIL [%s] %s\n' "$(($(date +%s) - BOX_T0))" "$SCENARIO" "$*" >&2
}

# The harness cannot run here: say why and end the run successfully.
skip() {
  echo "box test skipped: $*"
  { mkdir -p "$BOX_DIR" && echo "box test skipped: $*" >"${BOX_SUMMARY:-$BOX_DIR/summary.txt}"; } 2>/dev/null
  exit 0
}

now_ns() { date +%s%N; }

# --- ports -------------------------------------------------------------------

# A port in 20000-60999 that no socket of the given kind (t or u) uses now.
free_port() {
  local kind=$1 p i
  for i in $(seq 1 50); do
    p=$((20000 + RANDOM % 41000))
    if [ -z "$(ss -Hln"$kind" "sport = :$p" 2>/dev/null)" ]; then
      echo "$p"
      return 0
    fi
  done
  return 1
}

# --- the guest ---------------------------------------------------------------

QEMU_PID=""
SSH_PORT=""
UDP_PORT=""
VM_STARTED_NS=0 # when the last boot began

ssh_opts() {
  printf '%s\n' -p "$SSH_PORT" -i "$BOX_DIR/ssh/id_ed25519" \
    -o StrictHostKeyChecking=no -o UserKnownHostsFile=/dev/null -o LogLevel=ERROR \
    -o BatchMode=yes -o ConnectTimeout=10 -o ServerAliveInterval=5 -o ServerAliveCountMax=4 \
    -o ControlMaster=auto -o "ControlPath=$RUN_DIR/ssh-%p" -o ControlPersist=60
}

# g [-t SECONDS] COMMAND: runs COMMAND in the guest as root; its status, or 255
# when the guest does not answer, or 124 past the time limit (default 120 s).
g() {
  local limit=120
  if [ "$1" = -t ]; then
    limit=$2
    shift 2
  fi
  local opts
  mapfile -t opts < <(ssh_opts)
  timeout -k 5 "$limit" ssh "${opts[@]}" root@127.0.0.1 "$@"
}

# Copies host files into the guest's /root.
g_put() {
  local opts
  mapfile -t opts < <(ssh_opts)
  opts=("${opts[@]/#-p/-P}")
  timeout -k 5 300 scp -q "${opts[@]}" "$@" root@127.0.0.1:/root/
}

# Ends the shared ssh connection, as after a reboot or a power cut it leads
# nowhere.
ssh_reset() {
  local opts
  mapfile -t opts < <(ssh_opts)
  timeout 10 ssh "${opts[@]}" -O exit root@127.0.0.1 >/dev/null 2>&1 || true
  rm -f "$RUN_DIR"/ssh-* 2>/dev/null || true
}

# The spool disk's throttling: the SD-card profile. 100 I/O operations a second
# in all, 10 MB/s of writes and 20 MB/s of reads: a class-10 card's sequential
# figures, and the few hundred small random operations a second that a cheap
# card manages, less the margin that wear levelling and its garbage collection
# take. With it a 4 KiB overwrite and fdatasync (data and journal commit) costs
# tens of milliseconds, as on such a card.
SD_IOPS=100
SD_BPS_WR=10000000
SD_BPS_RD=20000000

# The spool disk's qemu arguments in place of the plain throttled drive
# (tests/crash: the disk behind qemu's write log), and more of the user
# network's options (",guestfwd=..."). Explicit PCI addresses keep the root
# disk /dev/vda and the spool /dev/vdb whatever the options.
VM_SPOOL_ARGS=()
VM_NET_EXTRA=""

# The guest's machine: qemu's emulator, its board and CPU, and the kernel's
# console. amd64 unless box_arch says otherwise.
VM_QEMU=qemu-system-x86_64
VM_MACHINE=(-accel tcg)
VM_CONSOLE=ttyS0

# box_arch ARCH: the guest's machine for Debian's architecture ARCH; 1 for one
# there is no guest for. arm64: qemu's generic Arm board, which boots the
# kernel given to it without firmware, its serial port a PL011; a Cortex-A72,
# the Raspberry Pi 4's core, rather than "max", whose extra features (pointer
# authentication above all) make the emulation slower for nothing the box has.
box_arch() {
  case "$1" in
    amd64)
      VM_QEMU=qemu-system-x86_64
      VM_MACHINE=(-accel tcg)
      VM_CONSOLE=ttyS0
      ;;
    arm64)
      VM_QEMU=qemu-system-aarch64
      VM_MACHINE=(-machine virt -cpu cortex-a72 -accel tcg)
      VM_CONSOLE=ttyAMA0
      ;;
    *) return 1 ;;
  esac
}

# Boots the guest: the cached root image under a fresh copy-on-write overlay
# (made by the caller), the spool disk as it is. Returns 0 with qemu running,
# 2 when qemu could not start (its error in $RUN_DIR/qemu.err).
vm_start() {
  local _ spool=("${VM_SPOOL_ARGS[@]}")
  if [ ${#spool[@]} -eq 0 ]; then
    spool=(-drive "if=none,id=spool,file=$RUN_DIR/spool.img,format=raw,cache=writeback,throttling.iops-total=$SD_IOPS,throttling.bps-write=$SD_BPS_WR,throttling.bps-read=$SD_BPS_RD"
      -device virtio-blk-pci,drive=spool,addr=0x5)
  fi
  for _ in 1 2 3; do
    if [ -z "$SSH_PORT" ]; then
      SSH_PORT=$(free_port t) || return 2
      UDP_PORT=$(free_port u) || return 2
    fi
    rm -f "$RUN_DIR/qmp.sock"
    VM_STARTED_NS=$(now_ns)
    "$VM_QEMU" "${VM_MACHINE[@]}" -nodefaults -display none -monitor none \
      -m 1024 -smp 2 \
      -serial "file:$RUN_DIR/console.log" \
      -kernel "$IMAGE_DIR/vmlinuz" -initrd "$IMAGE_DIR/initrd.img" \
      -append "root=/dev/vda rw console=$VM_CONSOLE net.ifnames=0 panic=5" \
      -drive "if=none,id=root,file=$RUN_DIR/root.qcow2,format=qcow2,cache=writeback" \
      -device virtio-blk-pci,drive=root,addr=0x4 \
      "${spool[@]}" \
      -netdev "user,id=n,restrict=on,hostfwd=tcp:127.0.0.1:$SSH_PORT-:22,hostfwd=udp:127.0.0.1:$UDP_PORT-:20778$VM_NET_EXTRA" \
      -device virtio-net-pci,netdev=n,romfile= \
      -qmp "unix:$RUN_DIR/qmp.sock,server=on,wait=off" \
      >>"$RUN_DIR/qemu.out" 2>"$RUN_DIR/qemu.err" </dev/null &
    QEMU_PID=$!
    echo "$QEMU_PID" >>"$RUN_DIR/pids"
    local i
    for i in $(seq 1 100); do
      [ -S "$RUN_DIR/qmp.sock" ] && return 0
      kill -0 "$QEMU_PID" 2>/dev/null || break
      sleep 0.2
    done
    if kill -0 "$QEMU_PID" 2>/dev/null; then
      return 0 # running, if slow to make its socket
    fi
    wait "$QEMU_PID" 2>/dev/null
    QEMU_PID=""
    # A port taken between the pick and qemu's bind: pick others.
    if grep -q "host forwarding" "$RUN_DIR/qemu.err"; then
      SSH_PORT=""
      continue
    fi
    return 2
  done
  return 2
}

# Waits until ssh answers (bounded); 1 when it does not in time or qemu ended.
vm_wait_ssh() {
  local limit=${1:-300} deadline=$(($(date +%s) + ${1:-300}))
  while [ "$(date +%s)" -lt "$deadline" ]; do
    if [ -n "$QEMU_PID" ] && ! kill -0 "$QEMU_PID" 2>/dev/null; then
      return 1
    fi
    if g -t 20 true 2>/dev/null; then
      return 0
    fi
    ssh_reset
    sleep 1
  done
  note "no ssh after ${limit}s; the console's last lines:"
  tail -n 15 "$RUN_DIR/console.log" 2>/dev/null | sed 's/^/    /'
  return 1
}

# The power cut: qemu killed outright. What it wrote to the disk images stays
# (the host's page cache), the guest's own page cache is gone.
vm_cut() {
  if [ -n "$QEMU_PID" ]; then
    kill -KILL "$QEMU_PID" 2>/dev/null
    wait "$QEMU_PID" 2>/dev/null
    QEMU_PID=""
  fi
  ssh_reset
}

# A clean power-off at the end of the run (bounded), else the cut.
vm_poweroff() {
  [ -n "$QEMU_PID" ] || return 0
  g -t 20 'systemctl poweroff --no-block' >/dev/null 2>&1 || true
  local i
  for i in $(seq 1 60); do
    kill -0 "$QEMU_PID" 2>/dev/null || break
    sleep 1
  done
  vm_cut
}

qmp() { timeout -k 5 30 "$BOX_SRC/qmp.py" "$RUN_DIR/qmp.sock" "$@"; }

# Sets the spool disk's limits: IOPS in all, bytes a second written and read.
spool_throttle() {
  qmp block_set_io_throttle "{\"device\":\"spool\",\"bps\":0,\"bps_rd\":$3,\"bps_wr\":$2,\"iops\":$1,\"iops_rd\":0,\"iops_wr\":0}" >/dev/null
}

# --- the service in the guest --------------------------------------------------

GUEST_SPOOL=/var/lib/rozi/.config/Veltrak/spool
GUEST_CONFIG=/var/lib/rozi/.config/Veltrak/edge.json

# metrics NAME...: the values of these families (no labels) from /metrics, one
# a line in the order asked; empty when the service does not answer.
metrics() {
  local text
  text=$(g -t 30 'curl -sf --max-time 20 http://127.0.0.1:30726/metrics' 2>/dev/null) || return 1
  local name
  for name in "$@"; do
    awk -v n="$name" '$1 == n { printf "%.0f\n", $2; found = 1 } END { if (!found) print "" }' <<<"$text"
  done
}
metric() { metrics "$1"; }

# The laps of the lap history, one a line ("KEY NUMBER TIME_MS STATUS"),
# sorted; empty while it holds none.
history_laps() {
  g -t 60 "sqlite3 -readonly -separator ' ' $GUEST_SPOOL/history.db 'SELECT s.key, l.number, l.time_ms, l.status FROM laps l JOIN sessions s ON s.id = l.session' 2>/dev/null" | sort
}

# udp_stats: the guest kernel's UDP counters "RCVBUF_ERRORS NO_PORTS":
# datagrams dropped for a full receive buffer, and datagrams that came while
# no socket was bound to their port.
udp_stats() {
  g -t 30 "awk '/^Udp:/ { if (!h) { for (i = 1; i <= NF; i++) { if (\$i == \"RcvbufErrors\") c = i; if (\$i == \"NoPorts\") p = i }; h = 1 } else print \$c, \$p }' /proc/net/snmp"
}

# Waits until the service is active, its API answers and its UDP socket is
# bound (bounded): from then on a datagram that arrives is the service's.
wait_service() {
  local limit=${1:-120} deadline=$(($(date +%s) + ${1:-120}))
  while [ "$(date +%s)" -lt "$deadline" ]; do
    if g -t 20 'systemctl is-active --quiet rozi && curl -sf --max-time 5 http://127.0.0.1:30726/api/state >/dev/null &&
      [ -n "$(ss -Hlun "sport = :20778")" ]' 2>/dev/null; then
      return 0
    fi
    sleep 1
  done
  return 1
}

# Waits until the value of metric NAME stops changing for 3 s (bounded);
# prints it.
settled_metric() {
  local name=$1 limit=${2:-90} last="" same=0 v
  local deadline=$(($(date +%s) + limit))
  while [ "$(date +%s)" -lt "$deadline" ]; do
    v=$(metric "$name")
    if [ -n "$v" ] && [ "$v" = "$last" ]; then
      same=$((same + 1))
      if [ "$same" -ge 3 ]; then
        echo "$v"
        return 0
      fi
    else
      same=0
    fi
    last=$v
    sleep 1
  done
  echo "$last"
  return 1
}

# recorded UID: records and payload bytes of that session in the spool, every
# capture (also one still open): "RECORDS PAYLOAD".
# A capture renamed between the listing and its reading (closed by the
# service) is read again.
recorded() {
  g -t 300 "cd $GUEST_SPOOL/raw && for i in 1 2 3 4 5; do
      out=\$(ls | grep '^$1__' | xargs -r /root/capcheck); echo \"\$out\" | grep -q ' unreadable\$' || break; sleep 1
    done; echo \"\$out\"" 2>/dev/null |
    awk -v t="$1" '$1 == "token" && $2 == t { r = $6; p = $8 } END { print (r + 0), (p + 0) }'
}

# --- the simulated game --------------------------------------------------------

SIM_PID=""

# sim_start UID [SECONDS]: plays to the guest's UDP port, logging every
# datagram to $RUN_DIR/sim-UID.log. Without SECONDS it plays until stopped,
# and at most 900 s, so that one left behind by a killed harness ends too.
# sim_start UID [SECONDS [SIM ARGS...]]
sim_start() {
  local uid=$1 secs=${2:-900}
  shift $(($# < 2 ? $# : 2))
  # A session of its own: a stopped process in an orphaned process group
  # (the harness's, once the shell that started it has ended) gets SIGHUP and
  # SIGCONT from the kernel when another process of the group exits, which
  # would end or resume a paused game. setsid does not fork here (the subshell
  # leads no group), so $! is the simulator's pid.
  (
    trap '' HUP
    exec setsid "$SIM" -addr "127.0.0.1:$UDP_PORT" -uid "$uid" -duration "$secs" -log "$RUN_DIR/sim-$uid.log" "$@" \
      2>>"$RUN_DIR/sim-$uid.err"
  ) &
  SIM_PID=$!
  echo "$SIM_PID" >>"$RUN_DIR/pids"
}

# Ends the simulator (SIGTERM: it ends its session and writes its log), bounded.
sim_stop() {
  [ -n "$SIM_PID" ] || return 0
  kill -CONT "$SIM_PID" 2>/dev/null
  kill -TERM "$SIM_PID" 2>/dev/null
  local i
  for i in $(seq 1 100); do
    kill -0 "$SIM_PID" 2>/dev/null || break
    sleep 0.1
  done
  kill -KILL "$SIM_PID" 2>/dev/null
  wait "$SIM_PID" 2>/dev/null
  SIM_PID=""
}

# Waits for the simulator to end by itself (bounded), then stops it.
sim_wait() {
  local limit=$1 _
  for _ in $(seq 1 "$limit"); do
    kill -0 "$SIM_PID" 2>/dev/null || break
    sleep 1
  done
  sim_stop
}

# sent UID [BEFORE_NS]: datagrams and bytes the simulator sent (before the
# given time): "DATAGRAMS BYTES".
sent() {
  local f="$RUN_DIR/sim-$1.log"
  [ -f "$f" ] || {
    echo "0 0"
    return
  }
  awk -v t="${2:-}" 'NF == 2 && (t == "" || $1 <= t) { n++; b += $2 } END { print (n + 0), (b + 0) }' "$f"
}

# --- the end of a run ------------------------------------------------------------

# Ends what an earlier run that was itself killed left running: the pids it
# noted, if they still run with this run directory on their command line.
reap_earlier_run() {
  local pid
  [ -f "$RUN_DIR/pids" ] || return 0
  for pid in $(cat "$RUN_DIR/pids"); do
    if tr '\0' ' ' 2>/dev/null <"/proc/$pid/cmdline" | grep -q -- "$RUN_DIR/"; then
      kill -KILL "$pid" 2>/dev/null
    fi
  done
}

box_cleanup() {
  sim_stop
  if [ -n "$QEMU_PID" ]; then
    kill -KILL "$QEMU_PID" 2>/dev/null
    wait "$QEMU_PID" 2>/dev/null
    QEMU_PID=""
  fi
  ssh_reset
}
