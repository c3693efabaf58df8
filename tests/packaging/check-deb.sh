#!/usr/bin/env bash
# Checks a rozi .deb as `dpkg-deb -I` shows it, before it goes near a box: its
# architecture, its Depends (the packages of the libraries the programs load,
# each with a minimum version, and adduser for the maintainer scripts; nothing
# else), and that its programs are built for that architecture. With the
# directory of an apt of the package's architecture (scripts/arm64-sysroot's
# DIR/apt), it also has that apt resolve `apt-get install ./PACKAGE.deb` on an
# empty Debian 12 of that architecture, as on a fresh Raspberry Pi OS box:
# every dependency must exist there in the version asked for.
#
#   tests/packaging/check-deb.sh PACKAGE.deb ARCH [APT_DIR]
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
# shellcheck source=tests/packaging/lib.sh
source "$here/lib.sh"

deb=$(realpath "${1:?usage: $0 PACKAGE.deb ARCH [APT_DIR]}")
arch=${2:?usage: $0 PACKAGE.deb ARCH [APT_DIR]}
apt_dir=${3:-}

# The run-time libraries of CMakeLists.txt's find_package calls and of g++:
# the same names on every Debian 12 architecture.
want_depends=(adduser libboost-json1.81.0 libc6 libcurl4 libgcc-s1 libprometheus-cpp-core1.0 libsqlite3-0 libssl3 libstdc++6)
case "$arch" in
  amd64) machine='Advanced Micro Devices X86-64' ;;
  arm64) machine=AArch64 ;;
  *) fail "no ELF machine known for $arch" ;;
esac

info=$(dpkg-deb -I "$deb") || fail "dpkg-deb -I $deb failed"
field() { sed -n "s/^ $1: //p" <<<"$info"; }
[ "$(field Package)" = rozi ] || fail "Package: $(field Package)"
[ "$(field Architecture)" = "$arch" ] || fail "Architecture: $(field Architecture), want $arch"

depends=$(field Depends)
[ -n "$depends" ] || fail "no Depends in $(basename "$deb")"
names=$(tr ',' '\n' <<<"$depends" | sed 's/^ *//; s/[ (].*//' | sort)
want=$(printf '%s\n' "${want_depends[@]}" | sort)
missing=$(comm -13 <(echo "$names") <(echo "$want") | paste -sd' ')
extra=$(comm -23 <(echo "$names") <(echo "$want") | paste -sd' ')
[ -z "$missing$extra" ] || fail "Depends: $depends; missing: ${missing:-none}; not expected: ${extra:-none}"
# dpkg-shlibdeps gives each library package the version its symbols or shlibs
# file names; a bare name means it found neither, and a box with an older
# library would install the package and fail at start.
while IFS= read -r dep; do
  dep=${dep# }
  case "$dep" in
    adduser) ;;
    *" (>= "*")") ;;
    *) fail "Depends: '$dep' has no minimum version ($depends)" ;;
  esac
done < <(tr ',' '\n' <<<"$depends")

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
dpkg-deb -x "$deb" "$work/data"
for p in rozi rozi-sim rozi-cap; do
  f=$work/data/usr/bin/$p
  [ -f "$f" ] || fail "the package holds no /usr/bin/$p"
  got=$(LC_ALL=C readelf -h "$f" | sed -n 's/^ *Machine: *//p')
  [ "$got" = "$machine" ] || fail "/usr/bin/$p is built for '$got', not $arch ($machine)"
done
note "$(basename "$deb"): $arch, Depends: $depends"

if [ -n "$apt_dir" ]; then
  apt_dir=$(realpath "$apt_dir")
  [ -d "$apt_dir/state/lists" ] || fail "no apt lists in $apt_dir"
  empty=$work/status
  : >"$empty"
  apt_opts=(
    -o APT::Architecture="$arch" -o APT::Architectures="$arch"
    -o Dir::State="$apt_dir/state" -o Dir::State::status="$empty"
    -o Dir::Cache="$work/cache" -o Dir::Log="$work"
    -o APT::Install-Recommends=false
  )
  mkdir -p "$work/cache/archives/partial"
  out=$(apt-get "${apt_opts[@]}" -s install "$deb" 2>&1) ||
    fail "apt cannot install $(basename "$deb") on an empty Debian 12 $arch: $(grep -E '^ |^E:' <<<"$out" | head -8)"
  grep -q '^Inst rozi ' <<<"$out" || fail "apt's simulated install does not install rozi: $(tail -5 <<<"$out")"
  note "apt would install it on an empty Debian 12 $arch with $(grep -c '^Inst ' <<<"$out") packages in all"
fi
echo "package check: passed"
