#!/bin/sh
# Installs and starts a Vaskel relay of your own on Linux or macOS.
# Run: curl -fsSL <relay>/self-host.sh | sh
[ -n "${ZSH_VERSION-}" ] && emulate sh
set -eu
BASE='{{BASE_URL}}'

say() { printf '%s\n' "$*"; }
fail() {
  printf 'vask-server: %s\n' "$*" >&2
  exit 1
}
have() { command -v "$1" >/dev/null 2>&1; }
# A subshell: a failed redirection would end the script itself.
has_tty() { (: </dev/tty) 2>/dev/null; }

# A question goes to the terminal; without one, or with an empty answer,
# the default stands.
ask() {
  answer=''
  if has_tty; then
    printf '%s [%s]: ' "$1" "$2" >/dev/tty
    IFS= read -r answer </dev/tty || answer=''
  fi
  [ -n "$answer" ] || answer=$2
  printf '%s\n' "$answer"
}

possessive() {
  case "$1" in
    *s | *S) printf "%s'" "$1" ;;
    *) printf "%s's" "$1" ;;
  esac
}

# Lower case, every run of other characters one "-", none at the ends, at
# most 32; a slug this short gets "-team".
slugify() {
  s=$(printf '%s' "$1" | tr 'A-Z' 'a-z' | LC_ALL=C sed -e 's/[^a-z0-9][^a-z0-9]*/-/g' -e 's/^-*//' -e 's/-*$//' |
    cut -c1-32 | sed 's/-*$//')
  if [ "${#s}" -le 2 ]; then
    s="$s-team"
    s=${s#-}
  fi
  printf '%s\n' "$s"
}

# The value of NAME= in the settings file.
setting() { sed -n "s/^$1=//p" "$ENV_FILE" | sed -n '1p'; }

# The process named in vask.pid, when it is this relay: anything else that
# happens to hold the number is left alone.
is_our_relay() {
  case "$1" in '' | *[!0-9]*) return 1 ;; esac
  kill -0 "$1" 2>/dev/null || return 1
  if [ -e "/proc/$1/exe" ]; then
    exe=$(readlink "/proc/$1/exe" 2>/dev/null) || return 1
    exe=${exe% (deleted)}
  else
    exe=$(ps -p "$1" -o comm= 2>/dev/null) || return 1
  fi
  [ "$exe" = "$BIN_DIR/vask-server" ]
}

#@ include loopback.sh

closing() {
  say ''
  say "Assumed public address: $PUBLIC_URL (VASK_PUBLIC_BASE_URL in $ENV_FILE). Invite links use it, so it must reach this machine over https."
  say 'Put TLS in front. With Caddy, add to /etc/caddy/Caddyfile and reload:'
  host=${PUBLIC_URL#https://}
  host=${host%%/*}
  say "  $host {"
  say "    reverse_proxy $LISTEN"
  say '  }'
  say "Settings: $ENV_FILE (private). State: $DATA_DIR/state.json. Update: paste the same install line again."
}

main() {
  # The build comes from BASE, so there is no way out of https here.
  case "$BASE" in
    https://*) ;;
    http://*) loopback_base "$BASE" || fail "$BASE is not an https address. Nothing was installed." ;;
    *) fail "$BASE is not an https address. Nothing was installed." ;;
  esac
  have curl || fail 'curl is required.'
  case "$(uname -s)" in
    Linux) OS=linux ;;
    Darwin) OS=darwin ;;
    *) fail "unsupported system $(uname -s). Builds exist for Linux and macOS; Windows runs the relay from $BASE/download/ by hand." ;;
  esac
  case "$(uname -m)" in
    x86_64 | amd64) ARCH=amd64 ;;
    arm64 | aarch64) ARCH=arm64 ;;
    *) fail "unsupported architecture $(uname -m)." ;;
  esac

  ROOT=''
  [ "$(id -u)" != 0 ] || ROOT=1
  SYSTEMD=''
  if [ -n "$ROOT" ] && have systemctl; then SYSTEMD=1; fi
  if [ -n "$ROOT" ]; then
    BIN_DIR=/usr/local/bin ENV_FILE=/etc/vask/vask.env DATA_DIR=/var/lib/vask
  else
    VASK_HOME=${VASK_HOME:-$HOME/vask-server}
    BIN_DIR="$VASK_HOME/bin" ENV_FILE="$VASK_HOME/vask.env" DATA_DIR="$VASK_HOME/data"
  fi
  LISTEN=${VASK_LISTEN:-127.0.0.1:8787}
  if [ -n "$SYSTEMD" ] && ! id vask >/dev/null 2>&1 && ! have useradd && ! have adduser; then
    fail 'neither useradd nor adduser exists here to create the vask service user. Create a system user named vask, then run this again. Nothing was installed.'
  fi

  TMP=$(mktemp -d "${TMPDIR:-/tmp}/vask-server.XXXXXX") || fail 'could not make a temporary folder.'
  trap 'rm -rf "$TMP"' EXIT
  trap 'exit 1' INT TERM
  curl -fsS -o "$TMP/SHA256SUMS" "$BASE/download/SHA256SUMS" </dev/null 2>/dev/null ||
    fail "no builds are published at $BASE/download/. Build from source instead: make release."
  PICK=$(awk -v os="$OS" -v arch="$ARCH" '{
      name = $2
      sub(/^\*/, "", name)
      if (name ~ ("^vask-server_[A-Za-z0-9._-]+_" os "_" arch "$") && length($1) == 64 && $1 !~ /[^0-9a-fA-F]/) {
        print tolower($1), name
        exit
      }
    }' "$TMP/SHA256SUMS")
  [ -n "$PICK" ] || fail "no vask-server build for $OS/$ARCH at $BASE/download/."
  SUM=${PICK%% *}
  FILE=${PICK#* }
  say "Downloading $FILE..."
  curl -fsS -o "$TMP/$FILE" "$BASE/download/$FILE" </dev/null || fail 'download failed.'
  if have sha256sum; then
    GOT=$(sha256sum "$TMP/$FILE" | awk '{ print tolower($1) }')
  else
    GOT=$(shasum -a 256 "$TMP/$FILE" | awk '{ print tolower($1) }')
  fi
  [ "$GOT" = "$SUM" ] || fail "checksum mismatch for $FILE. Nothing was installed."
  mkdir -p "$BIN_DIR"
  cp "$TMP/$FILE" "$BIN_DIR/vask-server.new"
  chmod 755 "$BIN_DIR/vask-server.new"
  mv -f "$BIN_DIR/vask-server.new" "$BIN_DIR/vask-server"
  say "Installed $BIN_DIR/vask-server $("$BIN_DIR/vask-server" version </dev/null)."

  if [ -e "$ENV_FILE" ]; then
    say "Keeping the existing settings in $ENV_FILE."
    PUBLIC_URL=$(setting VASK_PUBLIC_BASE_URL)
    LISTEN=$(setting VASK_LISTEN)
    [ -n "$LISTEN" ] || LISTEN=127.0.0.1:8787
  else
    PUBLIC_URL=${VASK_PUBLIC_BASE_URL-}
    if [ -z "$PUBLIC_URL" ]; then
      PUBLIC_URL=$(ask 'Public https address people will use' "https://$(hostname -f 2>/dev/null || hostname)")
    fi
    case "$PUBLIC_URL" in
      https://?*) ;;
      *) fail "VASK_PUBLIC_BASE_URL must start with https:// (got $PUBLIC_URL)." ;;
    esac
    # The file is read by a shell and by systemd: only what an address needs.
    case "$PUBLIC_URL" in
      *[!A-Za-z0-9.:/_~%[\]-]*) fail "VASK_PUBLIC_BASE_URL holds characters an address does not need (got $PUBLIC_URL)." ;;
    esac
    while [ "${PUBLIC_URL%/}" != "$PUBLIC_URL" ]; do PUBLIC_URL=${PUBLIC_URL%/}; done
    case "$LISTEN" in
      *[!A-Za-z0-9.:[\]-]* | *: | :*:*[!0-9]*) fail "VASK_LISTEN must be host:port, such as 127.0.0.1:8787 (got $LISTEN)." ;;
    esac
    case "${LISTEN##*:}" in
      '' | *[!0-9]*) fail "VASK_LISTEN must be host:port, such as 127.0.0.1:8787 (got $LISTEN)." ;;
    esac
    mkdir -p "$(dirname "$ENV_FILE")"
    (umask 077 && : >"$ENV_FILE")
    chmod 600 "$ENV_FILE"
    DATA_KEY=$("$BIN_DIR/vask-server" keygen </dev/null)
    ADMIN_KEY=$("$BIN_DIR/vask-server" keygen </dev/null)
    {
      say '# Private: this file holds the data key and the admin key. Keep it mode 0600.'
      say "VASK_PUBLIC_BASE_URL=$PUBLIC_URL"
      say "VASK_LISTEN=$LISTEN"
      say "VASK_DATA_PATH=$DATA_DIR/state.json"
      say "VASK_DATA_KEY=$DATA_KEY"
      say "VASK_ADMIN_KEY=$ADMIN_KEY"
      say '# Signup: invite_only (people join through invites) or open.'
      say 'VASK_SIGNUP=invite_only'
      say '# Reverse proxies in front of the relay: 1 for Caddy; 0 when clients connect directly.'
      say 'VASK_TRUSTED_PROXY_HOPS=1'
      say '# The relay makes no outbound requests unless the version check is turned on.'
      say 'VASK_VERSION_CHECK=false'
      say "VASK_VERSION_CHECK_URL=$BASE/api/v1/meta"
    } >>"$ENV_FILE"
    say "Wrote $ENV_FILE (mode 0600)."
  fi

  if [ -n "${VASK_SELF_HOST_NO_START-}" ]; then
    say ''
    say 'Not started (VASK_SELF_HOST_NO_START is set). To run it:'
    say "  set -a; . $ENV_FILE; set +a; $BIN_DIR/vask-server serve"
    closing
    return 0
  fi

  mkdir -p "$DATA_DIR"
  chmod 700 "$DATA_DIR"
  if [ -n "$SYSTEMD" ]; then
    if ! id vask >/dev/null 2>&1; then
      if have useradd; then
        useradd --system --home-dir "$DATA_DIR" --no-create-home --shell /usr/sbin/nologin vask
      else
        adduser --system --home "$DATA_DIR" --no-create-home --shell /usr/sbin/nologin --group vask
      fi
    fi
    chown -R vask:vask "$DATA_DIR"
    cat >/etc/systemd/system/vask.service <<'UNIT'
[Unit]
Description=Vaskel relay
After=network-online.target
Wants=network-online.target

[Service]
Type=simple
User=vask
Group=vask
EnvironmentFile=/etc/vask/vask.env
ExecStart=/usr/local/bin/vask-server serve
Restart=on-failure
RestartSec=3
NoNewPrivileges=true
PrivateTmp=true
ProtectSystem=strict
ProtectHome=true
ReadWritePaths=/var/lib/vask
CapabilityBoundingSet=
LockPersonality=true
MemoryDenyWriteExecute=true

[Install]
WantedBy=multi-user.target
UNIT
    systemctl daemon-reload
    if systemctl enable --now vask >/dev/null 2>&1; then
      systemctl restart vask
    else
      systemctl restart vask
    fi
    RUNNING='the systemd service vask (follow its journal with: journalctl -u vask -f)'
  else
    if [ -f "$DATA_DIR/vask.pid" ]; then
      OLD=$(sed -n '1p' "$DATA_DIR/vask.pid")
      if is_our_relay "$OLD"; then
        kill "$OLD" 2>/dev/null || true
        sleep 1
      fi
    fi
    (
      set -a
      # shellcheck disable=SC1090
      . "$ENV_FILE"
      set +a
      exec "$BIN_DIR/vask-server" serve
    ) </dev/null >>"$DATA_DIR/vask.log" 2>&1 &
    PID=$!
    printf '%s\n' "$PID" >"$DATA_DIR/vask.pid"
    RUNNING="a background process (log: $DATA_DIR/vask.log; stop it with: kill $PID)"
  fi

  # A wildcard listen address is reached on this machine's loopback.
  PORT=${LISTEN##*:}
  case "${LISTEN%:*}" in
    '' | 0.0.0.0 | '[::]' | '*') REACH="127.0.0.1:$PORT" ;;
    *) REACH=$LISTEN ;;
  esac
  tries=0
  until curl -fsS -o /dev/null --max-time 2 "http://$REACH/healthz" </dev/null 2>/dev/null; do
    tries=$((tries + 1))
    [ "$tries" -lt 50 ] || fail "the relay did not answer on $LISTEN. Check the log."
    sleep 0.2
  done
  say "vask-server is running as $RUNNING."

  if [ -n "${VASK_OWNER_NAME-}" ]; then
    OWNER=$VASK_OWNER_NAME
  else
    FULL=''
    if have getent; then FULL=$(getent passwd "$(id -un)" | cut -d: -f5 | cut -d, -f1); fi
    [ -n "$FULL" ] || FULL=$(id -un)
    OWNER=$(ask 'Your name' "$FULL")
  fi
  if [ -n "${VASK_ORG_NAME-}" ]; then
    ORG=$VASK_ORG_NAME
  else
    ORG=$(ask 'Your team or company' "$(possessive "${OWNER%% *}") team")
  fi
  say ''
  if ! VASK_ADMIN_KEY=$(setting VASK_ADMIN_KEY) VASK_DATA_PATH=$(setting VASK_DATA_PATH) \
    "$BIN_DIR/vask-server" bootstrap --relay "http://$REACH" --name "$OWNER" --org "$ORG" \
    --org-slug "$(slugify "$ORG")" --quiet </dev/null; then
    say "The owner may already exist. Mint a link with: VASK_ADMIN_KEY=... $BIN_DIR/vask-server invite --relay http://$LISTEN --from <handle>"
  fi
  closing
}

main "$@"
