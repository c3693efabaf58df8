#!/usr/bin/env bash
# Checks the systemd unit as `cmake --install` writes it: installs a build
# tree into a temporary prefix, then has systemd-analyze verify the unit (no
# error and no warning, with the prefix's rozi as ExecStart) and rate its
# hardening offline, failing above an exposure of 2.0 (a removed sandboxing
# line shows up there).
#
#   tests/packaging/verify-unit.sh BUILD_DIR
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
# shellcheck source=tests/packaging/lib.sh
source "$here/lib.sh"

build=$(realpath "${1:?usage: $0 BUILD_DIR}")
command -v systemd-analyze >/dev/null || fail "no systemd-analyze (scripts/install-package-deps installs it)"

prefix=$(mktemp -d)
trap 'rm -rf "$prefix"' EXIT
cmake --install "$build" --prefix "$prefix" >/dev/null
unit=$prefix/lib/systemd/system/rozi.service
[ -f "$unit" ] || fail "cmake --install put no unit at $unit"

exec_start=$(sed -n 's/^ExecStart=//p' "$unit")
[ "$exec_start" = "$prefix/bin/rozi run" ] || fail "ExecStart=$exec_start, want the installed $prefix/bin/rozi run"

# verify loads the unit with its dependencies, checks every directive, and that
# ExecStart's program exists and is executable; unknown or misspelt directives
# are only warned about, so any output fails too.
out=$(systemd-analyze verify "$unit" 2>&1) || fail "systemd-analyze verify: $out"
[ -z "$out" ] || fail "systemd-analyze verify warns: $out"

# --threshold is the exposure times ten.
if ! out=$(systemd-analyze security --offline=true --threshold=20 "$unit" 2>&1); then
  echo "$out" | grep -F '✗' >&2 || true
  fail "systemd-analyze security: $(echo "$out" | tail -n 1)"
fi
echo "unit verify: passed ($(echo "$out" | tail -n 1 | sed 's/^→ *//'))"
