#!/bin/sh
# Runs a development relay on this machine's loopback, as `make run` does.
# Usage: scripts/dev-run.sh BIN_DIR DATA_DIR [PORT]
#   BIN_DIR holds vask-server and vask-mcp; DATA_DIR holds the state file and
#   the development data key; PORT is 8787 unless given (0: any free port).
# The key is made once and kept in DATA_DIR (mode 0600), so every later run
# opens what the earlier ones sealed. A state file that does not exist yet is
# seeded with the two demo people first, and their tokens are shown once.
set -eu

bin=${1:?usage: dev-run.sh BIN_DIR DATA_DIR [PORT]}
data=${2:?usage: dev-run.sh BIN_DIR DATA_DIR [PORT]}
port=${3:-8787}
state="$data/state.json"
key="$data/dev-data.key"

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
# loopback whatever the environment says.
VASK_DEV_MODE=true
VASK_LISTEN="127.0.0.1:$port"
VASK_PUBLIC_BASE_URL="http://127.0.0.1:$port"
VASK_DATA_PATH="$state"
VASK_DATA_KEY=$(cat "$key")
export VASK_DEV_MODE VASK_LISTEN VASK_PUBLIC_BASE_URL VASK_DATA_PATH VASK_DATA_KEY

if [ -e "$state" ]; then
  echo "Serving $state on http://127.0.0.1:$port. The demo tokens were shown when it was made;" >&2
  echo "to start again with new ones, stop the relay and delete $data." >&2
else
  # The JSON on standard output repeats the tokens; the lines to paste go to
  # standard error.
  "$bin/vask-server" seed-demo --data "$state" >/dev/null
fi
exec "$bin/vask-server" serve
