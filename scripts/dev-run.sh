#!/bin/sh
# Runs a development relay on this machine's loopback, as `make run` does.
# Usage: scripts/dev-run.sh BIN_DIR DATA_DIR [PORT]
#   BIN_DIR holds vask-server and vask-mcp; DATA_DIR holds the state file and
#   the development data key; PORT is 8787 unless given (0: any free port).
# The key is made once and kept in DATA_DIR (mode 0600), so every later run
# opens what the earlier ones sealed. A state file that does not exist yet is
# seeded with the two demo people first, and their tokens are shown once the
# relay listens. Ctrl-C (or SIGTERM) stops the relay in order and says whether
# everything was saved.
set -eu

bin=${1:?usage: dev-run.sh BIN_DIR DATA_DIR [PORT]}
data=${2:?usage: dev-run.sh BIN_DIR DATA_DIR [PORT]}
port=${3:-8787}
state="$data/state.json"
key="$data/dev-data.key"
window="$bin/Vaskel.app/Contents/MacOS/vaskel"

# Something already answering on the port: curl fails with 7 only when
# nothing accepts the connection. Without curl the relay's own bind decides.
port_taken() {
  command -v curl >/dev/null 2>&1 || return 1
  rc=0
  curl -q -s -o /dev/null --noproxy '*' --connect-timeout 3 --max-time 3 "http://127.0.0.1:$1/health" || rc=$?
  [ "$rc" -ne 7 ]
}

# First of all: demo tokens printed for a relay that cannot bind would point
# at whatever holds the port, so nothing is made or printed before this.
if [ "$port" != 0 ] && port_taken "$port"; then
  echo "127.0.0.1:$port is already in use (by an earlier make run, perhaps); nothing was started or changed." >&2
  echo "Stop what listens there, or choose another port: make run RUN_PORT=8790" >&2
  exit 1
fi

mkdir -p "$data"
chmod 700 "$data"
if [ ! -s "$key" ]; then
  if [ -e "$state" ]; then
    # A key made now could not open what the state file holds; keep the file
    # as it is and let the person decide.
    echo "$state exists but $key does not, so its sealed values cannot be opened." >&2
    echo "Move $state and its .journal aside to start again with the demo people." >&2
    exit 1
  fi
  (umask 077 && "$bin/vask-server" keygen >"$key.tmp" && mv "$key.tmp" "$key")
fi
chmod 600 "$key"

# Development mode hands sign-in codes to any caller: the address stays on
# loopback whatever the environment says. The relay reads the key from its
# file, so a refusal to open the state names that file.
unset VASK_DATA_KEY ZEPHRIN_DATA_KEY
VASK_DEV_MODE=true
VASK_LISTEN="127.0.0.1:$port"
VASK_PUBLIC_BASE_URL="http://127.0.0.1:$port"
VASK_DATA_PATH="$state"
VASK_DATA_KEY_FILE="$key"
export VASK_DEV_MODE VASK_LISTEN VASK_PUBLIC_BASE_URL VASK_DATA_PATH VASK_DATA_KEY_FILE

# The lines to paste are held until the relay listens; the JSON the seed
# prints on standard output repeats the tokens and is dropped.
seeded=
if [ ! -e "$state" ]; then
  if ! seeded=$("$bin/vask-server" seed-demo --data "$state" 2>&1 >/dev/null); then
    printf '%s\n' "$seeded" >&2
    exit 1
  fi
fi

tmp=$(mktemp -d "${TMPDIR:-/tmp}/vask-dev-run.XXXXXX")
trap 'rm -rf "$tmp"' EXIT
mkfifo "$tmp/log"

serving() {
  if [ -n "$seeded" ]; then
    printf '%s\n' "$seeded" >&2
    echo "Serving $state on http://$1 until Ctrl-C." >&2
  else
    echo "Serving $state on http://$1 until Ctrl-C. The demo tokens were shown when it was made;" >&2
    echo "to start again with new ones, stop the relay and delete $data." >&2
  fi
  if [ ! -x "$window" ]; then
    echo "The setup window was not built: it needs Qt 6 (sudo apt-get install qt6-base-dev zsh, then make run again)." >&2
  fi
}

# The relay's log passes through unchanged; its line saying where it listens
# is the moment to say "Serving". The relay runs as a child, not in this
# shell's place, so that its exit can be reported.
{
  while IFS= read -r line; do
    printf '%s\n' "$line"
    case $line in
      *'"msg":"relay_listening"'*)
        : >"$tmp/listening"
        serving "$(printf '%s\n' "$line" | sed -n 's/.*"address":"\([^"]*\)".*/\1/p')"
        break
        ;;
    esac
  done
  exec cat
} <"$tmp/log" &
reader=$!

"$bin/vask-server" serve >"$tmp/log" &
relay=$!
# A signal to this script (Ctrl-C reaches both) becomes an orderly stop of the relay.
trap 'trapped=1; kill -TERM "$relay" 2>/dev/null || :' INT TERM HUP

# A trapped signal cuts a wait short; wait again until the relay has ended.
while :; do
  trapped=
  status=0
  wait "$relay" || status=$?
  [ -n "$trapped" ] || break
done
wait "$reader" || :

if [ ! -e "$tmp/listening" ]; then
  # It never served: its own error says why. Demo people made for it alone
  # are removed, so the next run makes them again and shows their tokens.
  if [ -n "$seeded" ]; then
    rm -f "$state" "$state.journal"
    echo "The relay did not start, so the demo people made for it were removed; the next make run makes them again." >&2
  fi
  [ "$status" -ne 0 ] || status=1
  exit "$status"
fi
if [ "$status" -eq 0 ]; then
  echo "Stopped. Everything is saved in $state (sealed with $key)." >&2
else
  echo "The relay ended with exit status $status, so $state may not hold everything yet: keep $state, $state.journal and $key as they are; the next make run reads them." >&2
fi
exit "$status"
