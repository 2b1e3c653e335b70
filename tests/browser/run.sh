#!/usr/bin/env bash
# Browser test of the editor page: headless Chromium driven by playwright-core.
#   tests/browser/run.sh BUILD_DIR [SCREENSHOT.png]
# The service binary comes from BUILD_DIR; playwright-core is installed from
# the lock file into BUILD_DIR/browser-test, so the source tree stays clean.
# Chromium comes from the Debian package (make test-browser installs it).
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
root="$(cd "$here/../.." && pwd)"
build="$(cd "${1:?usage: run.sh BUILD_DIR [SCREENSHOT.png]}" && pwd)"
screenshot="${2:-}"
[ -z "$screenshot" ] || screenshot="$(cd "$(dirname "$screenshot")" && pwd)/$(basename "$screenshot")"

if ! command -v chromium >/dev/null && ! command -v chromium-browser >/dev/null; then
  echo "run.sh: chromium is not installed (apt-get install chromium)" >&2
  exit 1
fi
work="$build/browser-test"
mkdir -p "$work"
cp "$here/package.json" "$here/package-lock.json" "$here/editor_page.test.mjs" "$work/"
(cd "$work" && npm ci --no-audit --no-fund --silent)

EDITOR_ROOT="$root" EDITOR_BUILD="$build" EDITOR_SCREENSHOT="$screenshot" \
  node --test "$work/editor_page.test.mjs"
