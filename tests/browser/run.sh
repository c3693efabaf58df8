#!/usr/bin/env bash
# Runs the dashboard's browser tests: Debian's Chromium (scripts/install-browser-deps)
# against the built service. ROZI_BUILD_DIR picks the build (default build/release).
# Exits non-zero when a test fails; node prints its summary at the end.
set -euo pipefail

here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
cd "$here"

if [ ! -x /usr/bin/chromium ]; then
  echo "run.sh: /usr/bin/chromium is missing; run scripts/install-browser-deps" >&2
  exit 1
fi

# Only the pinned packages of package-lock.json, and only when not installed yet.
if [ ! -d node_modules/playwright-core ]; then
  npm ci --no-audit --no-fund --loglevel=error
fi

exec node --test --test-reporter=spec ./*.test.mjs
