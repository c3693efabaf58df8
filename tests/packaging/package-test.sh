#!/usr/bin/env bash
# Installs the rozi .deb with dpkg, checks what it put on the machine, runs the
# unit's ExecStart as the unit's user the way systemd would (these machines do
# not run systemd as init), talks to it with the README's commands, stops it
# with SIGTERM, and purges the package, leaving the machine as it was (also
# net.core.rmem_max, which the test lowers so that postinst has to raise it).
#
#   tests/packaging/package-test.sh PATH/rozi_VERSION_ARCH.deb
# Needs root, and a machine without the rozi package or a user named rozi.
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
# shellcheck source=tests/packaging/lib.sh
source "$here/lib.sh"

deb=$(realpath "${1:?usage: $0 PACKAGE.deb}")
[ "$(id -u)" -eq 0 ] || fail "run as root: the test installs and removes a package"
if dpkg-query -W -f='${Status}' rozi 2>/dev/null | grep -q 'installed'; then
  fail "the rozi package is installed already; this test would remove it"
fi
getent passwd rozi >/dev/null && fail "a user rozi exists already; the package's purge would remove it"
[ -e /var/lib/rozi ] && fail "/var/lib/rozi exists already; the package's purge would remove it"

unit=/usr/lib/systemd/system/rozi.service
home=/var/lib/rozi
cfgdir=$home/.config/Veltrak
work=$(mktemp -d)
chmod 0755 "$work"
pid=""
sim_pid=""
installed=0
rmem_path=/proc/sys/net/core/rmem_max
rmem_saved=$(cat "$rmem_path")
rmem_lowered=0
cleanup() {
  for p in $sim_pid $pid; do
    if kill -0 "$p" 2>/dev/null; then
      kill -KILL "$p" 2>/dev/null || true
      wait "$p" 2>/dev/null || true
    fi
  done
  if [ "$installed" -eq 1 ]; then
    dpkg --purge rozi >/dev/null || echo "cleanup: dpkg --purge rozi failed" >&2
  fi
  if [ "$rmem_lowered" -eq 1 ]; then
    echo "$rmem_saved" >"$rmem_path" || echo "cleanup: could not put net.core.rmem_max back to $rmem_saved" >&2
  fi
  rm -rf "$work"
}
trap cleanup EXIT

# postinst raises net.core.rmem_max: start from Debian's default where the
# kernel's settings can be written (not in every container).
if echo 212992 2>/dev/null >"$rmem_path"; then
  rmem_lowered=1
else
  note "net.core.rmem_max cannot be written here: postinst's sysctl goes unchecked"
fi

# --- install -----------------------------------------------------------------
# Its architecture, Depends and programs, as dpkg-deb -I shows them.
"$here/check-deb.sh" "$deb" "$(dpkg --print-architecture)"
note "dpkg -i $(basename "$deb")"
installed=1
dpkg -i "$deb" >"$work/dpkg.log" 2>&1 || fail "dpkg -i failed: $(cat "$work/dpkg.log")"

sysctl_conf=/usr/lib/sysctl.d/60-rozi.conf
for f in /usr/bin/rozi /usr/bin/rozi-sim /usr/bin/rozi-cap "$unit" "$sysctl_conf"; do
  dpkg -S "$f" >/dev/null 2>&1 || fail "the package does not hold $f"
done

IFS=: read -r _ _ uid _ _ pw_home shell < <(getent passwd rozi) || fail "the package made no user rozi"
[ "$uid" -lt 1000 ] || fail "rozi is uid $uid, not a system user"
[ "$pw_home" = "$home" ] || fail "rozi's home is $pw_home, not $home"
[ "$shell" = /usr/sbin/nologin ] || fail "rozi's shell is $shell"
getent group rozi >/dev/null || fail "the package made no group rozi"
[ "$(stat -c '%U:%G %a' "$home")" = "rozi:rozi 750" ] || fail "$home is $(stat -c '%U:%G %a' "$home")"

grep -Eq '^net\.core\.rmem_max *= *4194304$' "$sysctl_conf" || fail "$sysctl_conf does not set net.core.rmem_max"
if [ "$rmem_lowered" -eq 1 ]; then
  [ "$(cat "$rmem_path")" = 4194304 ] || fail "postinst left net.core.rmem_max at $(cat "$rmem_path")"
fi

# Installing again runs postinst with the user and its home already there.
dpkg -i "$deb" >"$work/dpkg.log" 2>&1 || fail "a second dpkg -i failed: $(cat "$work/dpkg.log")"
[ "$(getent passwd rozi | cut -d: -f3)" = "$uid" ] || fail "reinstalling changed rozi's uid"

# --- the unit as installed -------------------------------------------------------
out=$(systemd-analyze verify "$unit" 2>&1) || fail "systemd-analyze verify $unit: $out"
[ -z "$out" ] || fail "systemd-analyze verify $unit warns: $out"
unit_value() { sed -n "s/^$1=//p" "$unit" | tail -n 1; }
read -r -a exec_start <<<"$(unit_value ExecStart)"
[ "${exec_start[0]}" = /usr/bin/rozi ] || fail "ExecStart runs ${exec_start[0]}, not the packaged /usr/bin/rozi"
user=$(unit_value User)
[ "$user" = rozi ] || fail "the unit runs as '$user'"

# The administrator's commands from the README, as the service's user. They
# must not depend on the caller's environment: a caller's XDG_CONFIG_HOME would
# point them at another configuration, so the test sets one.
export XDG_CONFIG_HOME=$work/callers-config
as_rozi() { runuser -u rozi -- env -u XDG_CONFIG_HOME "$@"; }
sudo_as_rozi() { sudo -u rozi -H "$@"; }

# --- run ExecStart as the unit's user --------------------------------------------
for attempt in 1 2 3; do
  udp_port=$(pick_port u) || fail "no free UDP port"
  http_port=$(pick_port t) || fail "no free TCP port"
  http=127.0.0.1:$http_port
  saved=$(as_rozi rozi setup -udp "127.0.0.1:$udp_port" -http "$http" -device package-test)
  [ "$saved" = "Configuration saved to $cfgdir/edge.json" ] || fail "rozi setup as rozi printed: $saved"
  [ "$(stat -c '%U %a' "$cfgdir/edge.json")" = "rozi 600" ] || fail "edge.json is $(stat -c '%U %a' "$cfgdir/edge.json")"

  # What systemd gives the process: the user's ids and groups, no capabilities,
  # no new privileges, a fresh environment with HOME, the home as working
  # directory, and the unit's UMask.
  (
    cd "$home"
    umask "$(unit_value UMask)"
    exec env -i HOME="$home" USER=rozi LOGNAME=rozi SHELL=/usr/sbin/nologin \
      PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin LANG=C.UTF-8 \
      setpriv --reuid=rozi --regid=rozi --init-groups --no-new-privs --inh-caps=-all --bounding-set=-all \
      -- "${exec_start[@]}"
  ) >"$work/rozi.log" 2>&1 &
  pid=$!
  if wait_until 30 health_ok "$http" && wait_until 10 holds_port u "$udp_port" "$pid"; then
    break
  fi
  note "attempt $attempt: the service did not come up on UDP $udp_port, HTTP $http_port:"
  cat "$work/rozi.log" >&2
  kill -KILL "$pid" 2>/dev/null || true
  wait "$pid" 2>/dev/null || true
  pid=""
  [ "$attempt" -lt 3 ] || fail "the unit's ExecStart did not start"
done
[ "$(ps -o user= -p "$pid")" = rozi ] || fail "the service runs as $(ps -o user= -p "$pid")"
note "ExecStart runs as rozi (UDP $udp_port, HTTP $http_port)"

# Without capabilities the service's receive buffer is what net.core.rmem_max
# allows: its 4 MiB once the drop-in is in force (ss shows twice the bytes).
if [ "$(cat "$rmem_path")" -ge 4194304 ]; then
  rb=$(ss -Hulnm "sport = :$udp_port" | grep -o 'rb[0-9]*' | head -n 1)
  [ "$rb" = rb8388608 ] || fail "the service's UDP receive buffer is ${rb#rb} bytes, not 8388608"
  note "the service's UDP receive buffer: 4 MiB"
fi

for form in as_rozi sudo_as_rozi; do
  if [ "$form" = sudo_as_rozi ] && ! command -v sudo >/dev/null; then
    note "no sudo here: the README's sudo form goes unchecked"
    continue
  fi
  status=$($form rozi status) || fail "rozi status through $form failed: $status"
  echo "$status" | jq -e '.ok == true' >/dev/null || fail "rozi status through $form printed: $status"
done

/usr/bin/rozi-sim -addr "127.0.0.1:$udp_port" -duration 2 >"$work/sim.log" 2>&1 &
sim_pid=$!
wait_until 30 has_packets "$http" || fail "the service counted no datagram"
wait "$sim_pid" || fail "rozi-sim failed: $(cat "$work/sim.log")"
sim_pid=""

stop_with_sigterm "$pid" "$(unit_value TimeoutStopSec | tr -d s)"
pid=""
[ "$STOP_STATUS" -eq 0 ] || fail "SIGTERM ended the service with status $STOP_STATUS; log: $(cat "$work/rozi.log")"
note "SIGTERM ended it with status 0"

stopped=0
out=$(as_rozi rozi status) || stopped=$?
[ "$stopped" -eq 1 ] && [ "$out" = "Veltrak Rozi is stopped" ] || fail "rozi status after the stop: $stopped, $out"

# The spool is the user's, below its home, and not readable by others.
shopt -s nullglob
files=("$cfgdir"/spool/batches/*.json "$cfgdir"/spool/raw/*.f1cap)
[ ${#files[@]} -gt 0 ] || fail "no spool files under $cfgdir/spool"
for f in "${files[@]}"; do
  [ "$(stat -c '%U %a' "$f")" = "rozi 600" ] || fail "$f is $(stat -c '%U %a' "$f")"
done
note "${#files[@]} spool files, owned by rozi, mode 600"

# --- purge -------------------------------------------------------------------
installed=0
dpkg --purge rozi >"$work/dpkg.log" 2>&1 || fail "dpkg --purge failed: $(cat "$work/dpkg.log")"
getent passwd rozi >/dev/null && fail "the purge left the user rozi"
getent group rozi >/dev/null && fail "the purge left the group rozi"
[ ! -e "$home" ] || fail "the purge left $home"
[ ! -e /usr/bin/rozi ] && [ ! -e "$unit" ] || fail "the purge left the program or the unit"
echo "package test: passed"
