#!/usr/bin/env bash
# Installs, through apt-get, what building and testing need and the machine
# lacks. Run as root it installs; otherwise it prints the exact command.
set -euo pipefail

# Debian packages, each with the command or file that shows it is present.
checks=(
  "cmake:command:cmake"
  "ninja-build:command:ninja"
  "g++:command:g++"
  "clang:command:clang++"
  "libclang-rt-14-dev:package:libclang-rt-14-dev"
  "libgtest-dev:package:libgtest-dev"
  "libgmock-dev:package:libgmock-dev"
  "libbenchmark-dev:package:libbenchmark-dev"
  "python3:command:python3"
  "nodejs:command:node"
  "npm:command:npm"
  "chromium:command:chromium"
  "wrk:command:wrk"
)
missing=()
for check in "${checks[@]}"; do
  IFS=: read -r package kind name <<<"$check"
  case $kind in
    command) command -v "$name" >/dev/null 2>&1 && continue ;;
    package) dpkg-query -W -f='${Status}' "$name" 2>/dev/null | grep -q "install ok installed" && continue ;;
  esac
  missing+=("$package")
done
[ ${#missing[@]} -eq 0 ] && exit 0

if [ "$(id -u)" -eq 0 ]; then
  echo "installing: ${missing[*]}"
  export DEBIAN_FRONTEND=noninteractive
  apt-get update -qq
  apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
else
  echo "missing packages; install them with:" >&2
  echo "  sudo apt-get install -y ${missing[*]}" >&2
  exit 1
fi
