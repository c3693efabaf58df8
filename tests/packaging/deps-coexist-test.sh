#!/usr/bin/env bash
# scripts/check-deps-coexist catches an install list that would remove what
# another list installs, each kind of fault in a case of its own: a package
# that conflicts with a listed one (Debian's libcurl4-gnutls-dev, which takes
# libcurl4-openssl-dev and prometheus-cpp-dev away), and a foreign
# architecture's -dev package installed system-wide (the arm64 cross-build's
# prometheus-cpp-dev:arm64, which replaced the host's). Prints "skipped:" and
# passes where the check cannot ask apt.
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
check=$here/../../scripts/check-deps-coexist

# case name | extra package | what the failure must name
cases=(
  "conflicting package|libcurl4-gnutls-dev|libcurl4-openssl-dev"
  "foreign architecture|prometheus-cpp-dev:arm64|foreign architecture"
)
failed=0
for c in "${cases[@]}"; do
  IFS='|' read -r name extra want <<<"$c"
  status=0
  out=$("$check" --with "$extra" 2>&1) || status=$?
  if grep -q '^deps check skipped:' <<<"$out"; then
    echo "skipped: $name: $out"
    exit 0
  fi
  if [ "$status" -ne 1 ] || ! grep -qF "$want" <<<"$out"; then
    echo "FAIL [$name] --with $extra: status $status, want 1 and a message naming '$want': $out" >&2
    failed=1
  fi
done
exit "$failed"
