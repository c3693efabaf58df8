#!/usr/bin/env bash
# Checks every crash state of a recording of the box (tests/crash/replay.cpp
# says what a recording holds and what is checked): builds rozi_crash_replay
# in the release build when it is not there, makes sure e2fsprogs is
# installed, and runs it with OUT_DIR as its work directory.
#
#   tests/crash/run.sh RECORDING_DIR OUT_DIR [rozi_crash_replay flags...]
#
# Exit status: the program's (0 no violation, 1 violations, 2 a usage error
# or an unreadable recording); 2 as well when the tools cannot be had.
set -uo pipefail
ROOT=$(cd "$(dirname "$0")/../.." && pwd)
if [ $# -lt 2 ]; then
  echo "usage: $0 RECORDING_DIR OUT_DIR [flags...]" >&2
  exit 2
fi
REC=$1
OUT=$2
shift 2

if ! command -v e2fsck >/dev/null || ! command -v debugfs >/dev/null; then
  PATH=$PATH:/sbin:/usr/sbin
fi
if ! command -v e2fsck >/dev/null || ! command -v debugfs >/dev/null; then
  echo "installing e2fsprogs (e2fsck, debugfs)" >&2
  { apt-get update -qq && DEBIAN_FRONTEND=noninteractive apt-get install -y -qq e2fsprogs; } >&2 ||
    { echo "$0: e2fsck and debugfs are needed (Debian's e2fsprogs)" >&2; exit 2; }
fi

BIN=$ROOT/build/release/tests/crash/rozi_crash_replay
if [ ! -x "$BIN" ]; then
  (cd "$ROOT" && cmake --preset release >/dev/null && cmake --build --preset release --target rozi_crash_replay) >&2 ||
    { echo "$0: could not build rozi_crash_replay" >&2; exit 2; }
fi
exec "$BIN" -o "$OUT" "$@" "$REC"
