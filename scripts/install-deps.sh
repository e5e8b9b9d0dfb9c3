#!/usr/bin/env bash
# Installs every Debian package the build, the tests and the benchmarks need
# (with the argument "fuzz", also what the fuzz targets need).
# Safe to run again: it only asks apt for what is missing.
set -euo pipefail

packages=(
  g++ cmake ninja-build pkg-config ccache
  libboost1.81-dev libboost-json1.81-dev libboost-url1.81-dev
  libssl-dev libcurl4-openssl-dev libre2-dev libicu-dev
  libgtest-dev libgmock-dev libbenchmark-dev
  wrk
  chromium
)
# `install-deps.sh fuzz`: clang with libFuzzer, for `make fuzz` and clang builds.
if [ "${1:-}" = "fuzz" ]; then
  packages+=(clang libclang-rt-dev)
fi

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done
# Node.js runs the real MCP and OAuth clients of the end-to-end tests (Debian's
# chromium is the browser playwright-core drives; it never downloads one). A machine that
# already has node and npm (Debian's or another build that bundles npm) keeps them.
if ! command -v node >/dev/null 2>&1 || ! command -v npm >/dev/null 2>&1; then
  missing+=(nodejs npm)
fi
[ ${#missing[@]} -eq 0 ] && exit 0

echo "installing: ${missing[*]}" >&2
sudo=""
if [ "$(id -u)" -ne 0 ]; then sudo="sudo"; fi
export DEBIAN_FRONTEND=noninteractive
$sudo apt-get update -qq
$sudo apt-get install -y -qq --no-install-recommends "${missing[@]}"
