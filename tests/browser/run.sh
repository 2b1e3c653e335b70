#!/usr/bin/env bash
# Browser test of the editor page: headless Chromium driven by playwright-core.
#   tests/browser/run.sh BUILD_DIR [SCREENSHOT.png]
# Installs Chromium from the Debian packages when it is missing (as root), and
# playwright-core from the lock file; the service binary comes from BUILD_DIR.
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
root="$(cd "$here/../.." && pwd)"
build="$(cd "${1:?usage: run.sh BUILD_DIR [SCREENSHOT.png]}" && pwd)"
screenshot="${2:-}"
[ -z "$screenshot" ] || screenshot="$(cd "$(dirname "$screenshot")" && pwd)/$(basename "$screenshot")"

if ! command -v chromium >/dev/null && ! command -v chromium-browser >/dev/null; then
  if [ "$(id -u)" -ne 0 ]; then
    echo "run.sh: chromium is not installed (apt-get install chromium)" >&2
    exit 1
  fi
  apt-get update -qq
  DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends chromium >/dev/null
fi
(cd "$here" && npm ci --no-audit --no-fund --silent)

EDITOR_ROOT="$root" EDITOR_BUILD="$build" EDITOR_SCREENSHOT="$screenshot" \
  node --test "$here/editor_page.test.mjs"
