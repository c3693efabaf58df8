# shellcheck shell=bash
# What the scripts/install-* scripts share: whether a package is installed,
# and installing what is missing, or, with --list, only naming the packages
# (scripts/check-deps-coexist gathers every script's list). Sourced, not run.

# True when PACKAGE is installed for this machine's own architecture (or is
# an architecture-independent one): a foreign architecture's copy, such as a
# prometheus-cpp-dev:arm64 an older cross-build installed in place of the
# host's, does not count, so that the host's is installed again.
apt_installed() {
  local native
  native=$(dpkg --print-architecture)
  dpkg-query -W -f='${Architecture} ${Status}\n' "$1" 2>/dev/null |
    grep -Eq "^($native|all) install ok installed$"
}

# apt_install_missing WHO LIST_ONLY PACKAGE...: with LIST_ONLY 1, prints the
# packages, one a line; otherwise asks apt for those not installed, with sudo
# when not root. WHO names the caller in what it prints.
apt_install_missing() {
  local who=$1 list_only=$2 p
  shift 2
  if [ "$list_only" -eq 1 ]; then
    printf '%s\n' "$@"
    return 0
  fi
  local missing=()
  for p in "$@"; do
    apt_installed "$p" || missing+=("$p")
  done
  [ ${#missing[@]} -gt 0 ] || return 0
  local sudo=()
  [ "$(id -u)" -eq 0 ] || sudo=(sudo)
  echo "$who: installing ${missing[*]}" >&2
  "${sudo[@]}" apt-get update -qq
  DEBIAN_FRONTEND=noninteractive "${sudo[@]}" apt-get install -y -qq --no-install-recommends "${missing[@]}"
}
