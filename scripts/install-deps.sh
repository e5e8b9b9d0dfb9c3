#!/usr/bin/env bash
# Installs the Debian packages one entry point of the Makefile needs:
#   install-deps.sh run     building and running the relay and the bridge (make run)
#   install-deps.sh test    that, GoogleTest, and the real clients of the end-to-end tests (make test)
#   install-deps.sh bench   that, Google Benchmark, wrk and SQLite, a yardstick of one bench (make bench)
#   install-deps.sh fuzz    that, clang with libFuzzer (make fuzz, clang builds)
# Safe to run again: it only asks apt for what is missing.
set -euo pipefail

what=${1:-run}
# curl is for the README's walk-through against the running relay.
packages=(
  g++ cmake ninja-build pkg-config ccache
  libboost1.81-dev libboost-json1.81-dev libboost-url1.81-dev
  libssl-dev libcurl4-openssl-dev libre2-dev libicu-dev
  curl
)
node=false
case "$what" in
  run) ;;
  # Debian's chromium is the browser playwright-core drives; it never downloads one.
  # The served scripts are run under dash, bash and zsh and linted; python3
  # merges JSON settings in them and git gives the handoff its context. Qt
  # builds the setup window, Xvfb shows it in tests, and zsh is also the login
  # shell the setup runs its scripts under.
  test) packages+=(libgtest-dev libgmock-dev chromium zsh shellcheck python3 git qt6-base-dev xvfb); node=true ;;
  bench) packages+=(libbenchmark-dev wrk libsqlite3-dev) ;;
  fuzz) packages+=(clang libclang-rt-dev) ;;
  *) echo "usage: install-deps.sh [run|test|bench|fuzz]" >&2; exit 2 ;;
esac

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done
# Node.js runs the real MCP and OAuth clients of the end-to-end tests. A
# machine that already has node and npm (Debian's or another build that
# bundles npm) keeps them.
if $node && { ! command -v node >/dev/null 2>&1 || ! command -v npm >/dev/null 2>&1; }; then
  missing+=(nodejs npm)
fi
[ ${#missing[@]} -eq 0 ] && exit 0

echo "installing: ${missing[*]}" >&2
sudo=""
if [ "$(id -u)" -ne 0 ]; then sudo="sudo"; fi
export DEBIAN_FRONTEND=noninteractive
$sudo apt-get update -qq
$sudo apt-get install -y -qq --no-install-recommends "${missing[@]}"
