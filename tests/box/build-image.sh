#!/usr/bin/env bash
# Builds the box test's guest: Debian 12 with systemd, an ssh server and the
# run-time libraries the package depends on, from Debian's archive through the
# host's own apt sources, as an ext4 disk image with its kernel and initrd
# beside it. The image is kept and rebuilt only when its recipe (this script,
# the architecture, the package list, the ssh public key) changes.
#
#   tests/box/build-image.sh [--arch ARCH] OUTDIR PUBKEY PACKAGE...
#
# ARCH is Debian's name of the guest's architecture: amd64 (the default) or
# arm64. A foreign one is built through qemu-user: mmdebstrap runs the
# packages' maintainer scripts under it by binfmt_misc, which is mounted and
# its qemu entry enabled here when they are not yet.
#
# Writes OUTDIR/root.img, OUTDIR/vmlinuz, OUTDIR/initrd.img and
# OUTDIR/recipe.sha256. Exit status 3: the archive could not be reached (the
# caller skips); 4: a package asked for is not in the archive; 5: this
# machine cannot run the architecture's programs (no binfmt_misc or qemu-user);
# anything else non-zero is an error of its own.
set -euo pipefail

usage="usage: $0 [--arch ARCH] OUTDIR PUBKEY PACKAGE..."
arch=amd64
if [ "${1:-}" = --arch ]; then
  arch=${2:?$usage}
  shift 2
fi
out=${1:?$usage}
pubkey=${2:?$usage}
shift 2
packages=("$@")

# Debian's name of the architecture, and the qemu-user entry of binfmt_misc
# that runs its programs here.
case "$arch" in
  amd64) binfmt=qemu-x86_64 ;;
  arm64) binfmt=qemu-aarch64 ;;
  *)
    echo "build-image: no guest for architecture '$arch' (amd64 or arm64)" >&2
    exit 2
    ;;
esac

# What the guest needs besides the package's libraries: systemd as init and
# the bits a Debian box has (udev, dbus), the ssh server the harness drives
# it through, a kernel with its initrd, e2fsprogs for the boot-time fsck of
# the spool disk, procps for sysctl, curl for the local API, sqlite3 to check
# the lap history after a power cut.
base_packages=(
  systemd-sysv udev dbus openssh-server "linux-image-$arch" initramfs-tools
  e2fsprogs procps curl iproute2 kmod sqlite3
)
all=$(printf '%s\n' "${base_packages[@]}" "${packages[@]}" | sort -u | paste -sd, -)

recipe=$( {
  sha256sum "$0" | cut -d' ' -f1
  echo "$arch"
  echo "$all"
  cat "$pubkey"
} | sha256sum | cut -d' ' -f1)
if [ -f "$out/recipe.sha256" ] && [ "$(cat "$out/recipe.sha256")" = "$recipe" ] &&
  [ -f "$out/root.img" ] && [ -f "$out/vmlinuz" ] && [ -f "$out/initrd.img" ]; then
  exit 0
fi

# The host's own apt sources, each file as it is: no mirror is named here.
sources=()
[ -s /etc/apt/sources.list ] && sources+=(/etc/apt/sources.list)
for f in /etc/apt/sources.list.d/*.list /etc/apt/sources.list.d/*.sources; do
  [ -s "$f" ] && sources+=("$f")
done
if [ ${#sources[@]} -eq 0 ]; then
  echo "build-image: the host has no apt sources" >&2
  exit 3
fi

# A foreign architecture: mmdebstrap runs its programs through qemu-user,
# which the kernel starts for them by binfmt_misc.
if [ "$arch" != "$(dpkg --print-architecture)" ]; then
  if [ ! -e /proc/sys/fs/binfmt_misc/status ]; then
    mount -t binfmt_misc binfmt_misc /proc/sys/fs/binfmt_misc 2>/dev/null || {
      echo "build-image: binfmt_misc cannot be mounted here, so $arch programs cannot run" >&2
      exit 5
    }
  fi
  if [ "$(head -n 1 "/proc/sys/fs/binfmt_misc/$binfmt" 2>/dev/null)" != enabled ]; then
    update-binfmts --enable "$binfmt" >/dev/null 2>&1 || true
  fi
  if [ "$(head -n 1 "/proc/sys/fs/binfmt_misc/$binfmt" 2>/dev/null)" != enabled ]; then
    echo "build-image: no $binfmt entry in binfmt_misc (qemu-user-static and binfmt-support), so $arch programs cannot run" >&2
    exit 5
  fi
fi

rm -rf "$out"
mkdir -p "$out"
tree="$out/tree"
log="$out/mmdebstrap.log"
echo "build-image: mmdebstrap bookworm $arch (${#packages[@]} package libraries), log in $log" >&2

# The guest's settings, applied inside the tree before it is packed.
customize=$(
  cat <<'EOF'
set -e
root="$1"
echo rozibox >"$root/etc/hostname"
printf '127.0.0.1 localhost\n127.0.1.1 rozibox\n' >"$root/etc/hosts"
# The spool has a disk of its own, as on a box whose card holds the data.
cat >"$root/etc/fstab" <<'FSTAB'
/dev/vda / ext4 rw,errors=remount-ro 0 1
LABEL=rozispool /var/lib/rozi ext4 defaults,x-systemd.device-timeout=60s 0 2
FSTAB
mkdir -p "$root/var/lib/rozi"
mkdir -p "$root/etc/systemd/network"
printf '[Match]\nName=eth0\n\n[Network]\nDHCP=ipv4\n' >"$root/etc/systemd/network/10-eth0.network"
chroot "$root" systemctl enable systemd-networkd.service >/dev/null 2>&1
# Background jobs that would compete with the test for the emulated CPU.
for u in apt-daily.timer apt-daily-upgrade.timer man-db.timer e2scrub_all.timer fstrim.timer \
  e2scrub_reap.service systemd-timesyncd.service; do
  ln -sf /dev/null "$root/etc/systemd/system/$u"
done
mkdir -p "$root/var/log/journal"
mkdir -p -m 0700 "$root/root/.ssh"
EOF
)

# A foreign architecture's initrd holds only the modules the guest boots
# from (qemu's virtio PCI disk, ext4): with every module of the kind a
# machine may boot from, mkinitramfs runs its thousands of small programs
# under qemu-user for about 13 minutes, against seconds for this.
hooks=()
if [ "$arch" != "$(dpkg --print-architecture)" ]; then
  hooks+=(--essential-hook='set -e
mkdir -p "$1/etc/initramfs-tools/conf.d" "$1/usr/share/initramfs-tools/modules.d"
echo MODULES=list >"$1/etc/initramfs-tools/conf.d/rozibox"
printf "%s\n" virtio_pci virtio_blk ext4 >"$1/usr/share/initramfs-tools/modules.d/rozibox"')
fi

if ! mmdebstrap --variant=minbase --mode=root --format=directory --architectures="$arch" \
  --include="$all" "${hooks[@]}" \
  --dpkgopt='path-exclude=/usr/share/man/*' \
  --dpkgopt='path-exclude=/usr/share/locale/*' \
  --dpkgopt='path-exclude=/usr/share/doc/*' \
  --customize-hook="$customize" \
  --customize-hook="install -m 0600 $(printf %q "$pubkey") \"\$1/root/.ssh/authorized_keys\"" \
  bookworm "$tree" "${sources[@]}" >"$log" 2>&1; then
  if grep -Eq "Unable to locate package|has no installation candidate" "$log"; then
    grep -E "Unable to locate package|has no installation candidate" "$log" >&2
    exit 4
  fi
  if grep -Eq "Could not resolve|Failed to fetch|Temporary failure|Unable to connect|Connection refused|Network is unreachable|apt-get update.*failed|Some index files failed" "$log"; then
    tail -n 5 "$log" >&2
    exit 3
  fi
  echo "build-image: mmdebstrap failed; the end of $log:" >&2
  tail -n 20 "$log" >&2
  exit 1
fi

cp -L "$tree/vmlinuz" "$out/vmlinuz"
cp -L "$tree/initrd.img" "$out/initrd.img"
# Room for the package, its logs and a few upgrades; sparse on the host.
mkfs.ext4 -q -F -L rozibox -d "$tree" "$out/root.img" 2G
rm -rf "$tree"
echo "$recipe" >"$out/recipe.sha256"
