#!/bin/sh
# Opens the setup window against the relay `make run` serves, with a home
# folder of its own, so the install it runs leaves this machine's agents as
# they are. Usage: scripts/try-setup.sh BIN_DIR [PORT]
set -eu

bin=${1:?usage: try-setup.sh BIN_DIR [PORT]}
port=${2:-8787}
window="$bin/Vaskel.app/Contents/MacOS/vaskel"
base="http://127.0.0.1:$port"

if [ ! -x "$window" ]; then
  echo "The setup window is not built: it needs Qt 6 (sudo apt-get install qt6-base-dev zsh), then make setup-window again." >&2
  exit 1
fi
if [ ! -x /bin/zsh ]; then
  echo "The setup window runs the install script under /bin/zsh: sudo apt-get install zsh, then make setup-window again." >&2
  exit 1
fi
if ! curl -q -fs --noproxy '*' -o /dev/null --max-time 5 "$base/health"; then
  echo "No relay answers on $base: start it first with make run (RUN_PORT=$port)." >&2
  exit 1
fi

home=$(mktemp -d "${TMPDIR:-/tmp}/vaskel-try.XXXXXX")
# A .codex folder is enough for the install script to connect Codex there.
mkdir -p "$home/.config/Vaskel" "$home/.codex"
printf '{"base": "%s"}\n' "$base" >"$home/.config/Vaskel/defaults.json"
echo "The setup window uses $base and the home folder $home; what it installs stays there." >&2
# The display's credentials stay where they were before HOME moves.
XAUTHORITY=${XAUTHORITY:-$HOME/.Xauthority}
export XAUTHORITY
HOME=$home XDG_CONFIG_HOME=$home/.config exec "$window"
