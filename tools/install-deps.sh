#!/usr/bin/env bash
# Installs, through apt-get, the Debian packages that a group of make targets
# needs and the machine lacks. Run as root it installs; otherwise it prints
# the exact command and fails. Everything it says goes to standard error, so
# that `make run > articles.html` holds only what the service prints.
#   tools/install-deps.sh GROUP...   (build, test, browser, bench)
set -euo pipefail

# Per group: package:kind:name, where kind tells how to see that it is present
# (a command on PATH, or an installed package).
declare -A groups=(
  [build]="cmake:command:cmake ninja-build:command:ninja g++:command:g++"
  [test]="clang:command:clang++ libclang-rt-14-dev:package:libclang-rt-14-dev
          libgtest-dev:package:libgtest-dev libgmock-dev:package:libgmock-dev
          clang-format:command:clang-format python3:command:python3
          nodejs:command:node npm:command:npm"
  [browser]="chromium:command:chromium nodejs:command:node npm:command:npm"
  [bench]="libbenchmark-dev:package:libbenchmark-dev wrk:command:wrk nginx:command:nginx
           libmd4c-dev:package:libmd4c-dev libmd4c-html0-dev:package:libmd4c-html0-dev
           python3:command:python3"
)

missing=()
for group in "$@"; do
  [ -n "${groups[$group]+set}" ] || { echo "install-deps: unknown group '$group'" >&2; exit 2; }
  for check in ${groups[$group]}; do
    IFS=: read -r package kind name <<<"$check"
    case $kind in
      command) command -v "$name" >/dev/null 2>&1 && continue ;;
      package) dpkg-query -W -f='${Status}' "$name" 2>/dev/null | grep -q "install ok installed" && continue ;;
    esac
    [[ " ${missing[*]} " == *" $package "* ]] || missing+=("$package")
  done
done
[ ${#missing[@]} -eq 0 ] && exit 0

if [ "$(id -u)" -eq 0 ]; then
  echo "installing: ${missing[*]}" >&2
  export DEBIAN_FRONTEND=noninteractive
  apt-get update -qq >&2
  apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
else
  echo "missing packages; install them with:" >&2
  echo "  sudo apt-get install -y ${missing[*]}" >&2
  exit 1
fi
