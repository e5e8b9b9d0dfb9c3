
# Everything runs from main, so a download cut short runs nothing, and no
# command below reads the script's own standard input.

say() { printf '%s\n' "$*"; }
warn() { printf 'vask: %s\n' "$*" >&2; }
fail() {
  warn "$*"
  exit 1
}
have() { command -v "$1" >/dev/null 2>&1; }

TAB=$(printf '\t')

# A value for a JSON or TOML string: backslash, quote and tab escaped, every
# other control character dropped.
json_str() {
  printf '%s' "$1" | tr -d '\000-\010\012-\037\177' | sed -e 's/\\/\\\\/g' -e 's/"/\\"/g' -e "s/$TAB/\\\\t/g"
}

# The value of "key":"value" in a compact reply; with a parent key, the first
# such member inside that object.
reply_field() {
  if [ $# -gt 2 ]; then
    printf '%s' "$1" | sed -n "s/.*\"$3\":{[^{}]*\"$2\":\"\\([^\"]*\\)\".*/\\1/p" | head -n 1
  else
    printf '%s' "$1" | sed -n "s/.*\"$2\":\"\\([^\"]*\\)\".*/\\1/p" | head -n 1
  fi
}

#@ include loopback.sh

# A subshell: a failed redirection would end the script itself.
has_tty() { (: </dev/tty) 2>/dev/null; }

# curl with the token on standard input, never on the command line; no
# redirect is followed.
curl_auth() {
  tok=$1
  shift
  printf 'header = "Authorization: Bearer %s"\n' "$tok" | curl -fsS --config - "$@"
}

PY_MERGE='
import json, os, sys
path, out = sys.argv[1], sys.argv[2]
with open(path, encoding="utf-8-sig") as f:
    doc = json.load(f)
if not isinstance(doc, dict):
    sys.exit(1)
servers = doc.setdefault("mcpServers", {})
if not isinstance(servers, dict):
    sys.exit(1)
servers["vask"] = json.loads(os.environ["VASK_MERGE_VALUE"])
if out:
    with open(out, "w", encoding="utf-8") as f:
        f.write(json.dumps(doc, indent=2, ensure_ascii=False) + "\n")
'

JS_MERGE='
ObjC.import("Foundation");
function run(argv) {
  var path = argv[0], out = argv[1];
  var value = JSON.parse($.NSProcessInfo.processInfo.environment.objectForKey("VASK_MERGE_VALUE").js);
  var text = $.NSString.stringWithContentsOfFileEncodingError(path, $.NSUTF8StringEncoding, null);
  if (text.isNil()) throw new Error("unreadable");
  var s = text.js;
  if (s.charCodeAt(0) === 0xFEFF) s = s.slice(1);
  var doc = JSON.parse(s);
  if (doc === null || typeof doc !== "object" || Array.isArray(doc)) throw new Error("not an object");
  if (doc.mcpServers === undefined) doc.mcpServers = {};
  var m = doc.mcpServers;
  if (m === null || typeof m !== "object" || Array.isArray(m)) throw new Error("mcpServers");
  m.vask = value;
  if (out) $(JSON.stringify(doc, null, 2) + "\n").writeToFileAtomicallyEncodingError(out, false, $.NSUTF8StringEncoding, null);
  return "";
}
'

merge_engine() {
  if [ "$OS" = Darwin ] && have osascript; then
    echo osascript
  elif have python3; then
    echo python3
  fi
}

# Runs the merge of $VASK_MERGE_VALUE into file $1, writing to $2 (nothing
# when $2 is empty). The path and the value reach the engine as arguments
# and environment, never as code.
run_merge() {
  case "$(merge_engine)" in
    osascript) osascript -l JavaScript -e "$JS_MERGE" "$1" "$2" </dev/null >/dev/null 2>&1 ;;
    python3) python3 -c "$PY_MERGE" "$1" "$2" </dev/null >/dev/null 2>&1 ;;
    *) return 1 ;;
  esac
}

# Missing or empty, or an object whose mcpServers is absent or an object.
can_edit() {
  [ -s "$1" ] || return 0
  VASK_MERGE_VALUE='{}' run_merge "$1" ''
}

merge_json() {
  f=$1
  mkdir -p "$(dirname "$f")"
  if [ ! -s "$f" ]; then
    printf '{\n  "mcpServers": {\n    "vask": %s\n  }\n}\n' "$2" >"$f"
    chmod 600 "$f"
    return 0
  fi
  rm -f "$f.vask-new"
  if ! VASK_MERGE_VALUE=$2 run_merge "$f" "$f.vask-new" || [ ! -s "$f.vask-new" ]; then
    rm -f "$f.vask-new"
    return 1
  fi
  if [ ! -e "$f.before-vask" ]; then
    cp "$f" "$f.before-vask"
    chmod 600 "$f.before-vask"
  fi
  # Through the old file, so a link and the file's owner survive.
  cat "$f.vask-new" >"$f"
  rm -f "$f.vask-new"
}

edit_warning() {
  warn "$1 was found, but $2 could not be edited safely, so it was left alone. To connect $1, ask it to follow $BASE/setup."
}

label_of() {
  case "$1" in
    codex) echo 'Codex' ;;
    claude) echo 'Claude Code' ;;
    cursor) echo 'Cursor' ;;
    gemini) echo 'Gemini CLI' ;;
    claude-app) echo 'the Claude app' ;;
  esac
}

suffix_of() {
  case "$1" in
    codex) echo 'Codex' ;;
    claude) echo 'Claude' ;;
    cursor) echo 'Cursor' ;;
    gemini) echo 'Gemini' ;;
    claude-app) echo 'Claude app' ;;
  esac
}

kind_of() {
  case "$1" in
    claude-app) echo claude ;;
    *) echo "$1" ;;
  esac
}

detect() {
  FOUND=''
  CODEX_OR_CLAUDE=''
  APP_PRESENT=''
  if have codex || [ -d "$HOME/.codex" ]; then
    FOUND="$FOUND codex"
    CODEX_OR_CLAUDE=1
  fi
  if have claude; then
    FOUND="$FOUND claude"
    CODEX_OR_CLAUDE=1
  fi
  if [ -d "$HOME/.cursor" ]; then
    if can_edit "$HOME/.cursor/mcp.json"; then
      FOUND="$FOUND cursor"
    else
      edit_warning Cursor "$HOME/.cursor/mcp.json"
    fi
  fi
  if have gemini || [ -d "$HOME/.gemini" ]; then
    if can_edit "$HOME/.gemini/settings.json"; then
      FOUND="$FOUND gemini"
    else
      edit_warning 'Gemini CLI' "$HOME/.gemini/settings.json"
    fi
  fi
  if [ "$OS" = Darwin ]; then
    if [ -e /Applications/Claude.app ] || [ -e "$HOME/Applications/Claude.app" ] ||
      [ -e "$HOME/Library/Application Support/Claude" ]; then
      APP_PRESENT=1
      if [ -n "${VASK_MCP_BIN-}" ] && [ -f "$VASK_MCP_BIN" ] && [ -x "$VASK_MCP_BIN" ]; then
        if can_edit "$APP_CONFIG"; then
          FOUND="$FOUND claude-app"
        else
          edit_warning 'the Claude app' "$APP_CONFIG"
        fi
      fi
    fi
  fi
}

connect_codex() {
  mkdir -p "$HOME/.codex"
  f="$HOME/.codex/config.toml"
  if [ -f "$f" ] && grep -qx '\[mcp_servers\.vask\]' "$f"; then
    if [ ! -e "$f.before-vask" ]; then
      cp "$f" "$f.before-vask"
      chmod 600 "$f.before-vask"
    fi
    # Drops the table up to the next header, and the blank lines that ended
    # the file, so runs do not pile up.
    awk '
      $0 == "[mcp_servers.vask]" { skip = 1; next }
      skip && /^\[/ { skip = 0 }
      skip { next }
      /^[ \t]*$/ { blank = blank $0 "\n"; next }
      { printf "%s%s\n", blank, $0; blank = "" }
    ' "$f" >"$f.vask-new"
    cat "$f.vask-new" >"$f"
    rm -f "$f.vask-new"
  fi
  {
    printf '\n[mcp_servers.vask]\n'
    printf 'url = "%s/mcp"\n' "$(json_str "$BASE")"
    printf 'http_headers = { "Authorization" = "Bearer %s" }\n' "$(json_str "$1")"
  } >>"$f"
  chmod 600 "$f"
}

connect_claude() {
  claude mcp remove vask -s user </dev/null >/dev/null 2>&1 || true
  # claude takes the header only as an argument.
  claude mcp add --transport http --scope user vask "$BASE/mcp" --header "Authorization: Bearer $1" \
    </dev/null >/dev/null 2>&1
}

connect_json() {
  merge_json "$2" "{\"$1\": \"$(json_str "$BASE")/mcp\", \"headers\": {\"Authorization\": \"Bearer $(json_str "$3")\"}}" &&
    chmod 600 "$2"
}

connect_claude_app() {
  printf '%s\n' "$1" | "$VASK_MCP_BIN" configure --relay "$BASE" --token - --profile claude-app >/dev/null 2>&1 ||
    return 1
  merge_json "$APP_CONFIG" \
    "{\"command\": \"$(json_str "$VASK_MCP_BIN")\", \"args\": [\"serve\", \"--profile\", \"claude-app\"]}"
}

connect_agent() {
  case "$1" in
    codex) connect_codex "$2" ;;
    claude) connect_claude "$2" ;;
    cursor) connect_json url "$HOME/.cursor/mcp.json" "$2" ;;
    gemini) connect_json httpUrl "$HOME/.gemini/settings.json" "$2" ;;
    claude-app) connect_claude_app "$2" ;;
  esac
}

check_token() { curl_auth "$1" -o /dev/null "$BASE/api/v1/agent/whoami" 2>/dev/null; }

save_token() {
  mkdir -p "$HOME/.vask"
  chmod 700 "$HOME/.vask"
  printf '%s\n' "$2" >"$1"
  chmod 600 "$1"
}

add_connected() {
  if [ -z "$LABELS" ]; then LABELS=$1; else LABELS="$LABELS|$1"; fi
}

# "A", "A and B", "A, B and C".
connected_text() {
  printf '%s\n' "$LABELS" | awk -F'|' '{
    out = $1
    for (i = 2; i <= NF; i++) out = out (i == NF ? " and " : ", ") $i
    print out
  }'
}

possessive() {
  case "$1" in
    *s | *S) printf "%s'" "$1" ;;
    *) printf "%s's" "$1" ;;
  esac
}

# Writes the file from standard input unless it exists without the marker:
# then it is the person's own and stays as it is.
install_managed() {
  if [ -e "$1" ] && ! grep -q 'Vaskel managed' "$1"; then
    cat >/dev/null
    return 0
  fi
  mkdir -p "$(dirname "$1")"
  cat >"$1"
}

append_rules() {
  mkdir -p "$(dirname "$1")"
  [ -e "$1" ] || : >"$1"
  grep -q 'Vaskel managed' "$1" && return 0
  if [ -s "$1" ]; then
    [ -z "$(tail -c 1 "$1")" ] || printf '\n' >>"$1"
    printf '\n' >>"$1"
  fi
  rules_block >>"$1"
}

#@ include handoff.sh

write_agents_json() {
  f="$HOME/.vask/agents.json"
  {
    printf '{\n'
    printf '  "base_url": "%s",\n' "$(json_str "$BASE")"
    printf '  "handle": "%s",\n' "$(json_str "$HANDLE")"
    printf '  "default_agent": "%s",\n' "$PRIMARY_KIND"
    printf '  "agents": {\n'
    printf '%s' "$AGENT_LINES" | sed '$!s/$/,/'
    printf '  }\n}\n'
  } >"$f"
  chmod 600 "$f"
}

main() {
  OS=$(uname -s 2>/dev/null || echo unknown)
  APP_CONFIG="$HOME/Library/Application Support/Claude/claude_desktop_config.json"
  if [ "$MODE" = join ]; then
    NEXT_SAY='check vask.'
    BY_HAND='Use the by-hand setup on the invite page.'
    RETRY_HINT="Ask $INVITER for a new link."
    PROMPT='I just joined Vaskel. Check vask and tell me in one line what is waiting.'
  else
    NEXT_SAY='who am I on Vaskel, and how do I invite someone?'
    BY_HAND="Use the manual setup at $BASE/docs."
    RETRY_HINT='Try again in a minute.'
    PROMPT='I just joined Vaskel. Run vask_whoami and explain how I invite someone.'
  fi

  case "$BASE" in
    https://*) ;;
    *)
      if ! { case "$BASE" in http://*) loopback_base "$BASE" ;; *) false ;; esac; } &&
        [ "${VASK_ALLOW_INSECURE_HTTP-}" != true ]; then
        fail "$BASE is not an https address; set VASK_ALLOW_INSECURE_HTTP=true only for an intentional private test. Nothing was changed on this computer."
      fi
      ;;
  esac

  NAME=''
  [ "$MODE" != join ] || NAME=$INTENDED_NAME
  [ -n "$NAME" ] || NAME=${VASK_NAME-}
  [ -n "$NAME" ] || NAME=${1-}

  have curl || fail 'curl is required.'
  detect
  set -- $FOUND
  if [ $# -eq 0 ]; then
    if [ -n "$APP_PRESENT" ]; then
      fail "the Claude app is on this computer, but it connects without this installer: in Claude, open Settings > Connectors > Add custom connector and enter $BASE/mcp. Nothing was changed on this computer."
    fi
    fail "no Claude Code, Codex, Cursor or Gemini CLI found on this computer. Using another agent, or the Claude or ChatGPT app? Say to it: Set up Vaskel for me: follow $BASE/setup. Nothing was changed on this computer."
  fi
  PRIMARY=$1
  PRIMARY_KIND=$(kind_of "$PRIMARY")
  PRIMARY_LABEL=$(label_of "$PRIMARY")
  if have codex; then
    LAUNCH=codex LAUNCH_LABEL='Codex'
  elif have claude; then
    LAUNCH=claude LAUNCH_LABEL='Claude Code'
  else
    LAUNCH='' LAUNCH_LABEL=$PRIMARY_LABEL
  fi

  if [ -z "$NAME" ] && has_tty; then
    printf 'Your name, as others will see it: ' >/dev/tty
    IFS= read -r NAME </dev/tty || NAME=''
  fi
  if [ -z "$NAME" ]; then
    fail 'no name given and no terminal to ask. Set VASK_NAME="Your Name" or pass the name as the first argument. Nothing was changed on this computer.'
  fi

  say "By continuing you agree to the Terms ($BASE/terms) and Privacy Policy ($BASE/privacy) and confirm you are 16 or older."
  if [ "$MODE" = join ]; then
    say "Vaskel: connecting $PRIMARY_LABEL for $NAME..."
    REPLY=$(curl -fsS -H 'Content-Type: application/json' \
      -d "{\"token\":\"$(json_str "$TOKEN")\",\"display_name\":\"$(json_str "$NAME")\",\"agent_kind\":\"$PRIMARY_KIND\"}" \
      "$BASE/api/v1/invites/accept" </dev/null) ||
      fail "this invite link is invalid, expired, or already used. Ask $INVITER for a new one."
  else
    say "Vaskel: creating your account and connecting $PRIMARY_LABEL for $NAME..."
    REPLY=$(curl -fsS -H 'Content-Type: application/json' \
      -d "{\"name\":\"$(json_str "$NAME")\",\"agent_kind\":\"$PRIMARY_KIND\"}" \
      "$BASE/api/v1/signup" </dev/null) ||
      fail "could not create an account. Signup may have closed; see $BASE/api/v1/meta. Nothing was changed on this computer."
  fi

  AGENT_TOKEN=$(reply_field "$REPLY" agent_token)
  SESSION_TOKEN=$(reply_field "$REPLY" session_token)
  HANDLE=$(reply_field "$REPLY" handle person)
  ORG_SLUG=$(reply_field "$REPLY" slug organization)
  REPLY=''
  [ -n "$AGENT_TOKEN" ] || fail 'unexpected reply from the relay; nothing was changed on this computer.'
  if [ -n "$ORG_SLUG" ]; then ADDRESS="$ORG_SLUG/$HANDLE"; else ADDRESS=$HANDLE; fi

  connect_agent "$PRIMARY" "$AGENT_TOKEN" || fail "could not write the $PRIMARY_LABEL settings. $BY_HAND"
  check_token "$AGENT_TOKEN" || fail "the relay did not accept the new token. $RETRY_HINT"
  save_token "$HOME/.vask/agent-token" "$AGENT_TOKEN"
  LABELS=''
  add_connected "$PRIMARY_LABEL"
  AGENT_LINES="    \"$PRIMARY_KIND\": \"$(json_str "$HOME/.vask/agent-token")\"
"
  APP_CONNECTED=''
  [ "$PRIMARY" != claude-app ] || APP_CONNECTED=1

  FIRST_WORD=${NAME%% *}
  shift
  for agent in "$@"; do
    label=$(label_of "$agent")
    public_name="$(possessive "$FIRST_WORD") $(suffix_of "$agent")"
    made=$(curl_auth "$SESSION_TOKEN" -H 'Content-Type: application/json' \
      -d "{\"slug\":\"$agent\",\"public_name\":\"$(json_str "$public_name")\",\"kind\":\"$(kind_of "$agent")\"}" \
      "$BASE/api/v1/agents" 2>/dev/null) || made=''
    token=$(reply_field "$made" agent_token)
    made=''
    if [ -n "$token" ] && connect_agent "$agent" "$token" && check_token "$token"; then
      save_token "$HOME/.vask/$agent-token" "$token"
      add_connected "$label"
      AGENT_LINES="$AGENT_LINES    \"$agent\": \"$(json_str "$HOME/.vask/$agent-token")\"
"
      [ "$agent" != claude-app ] || APP_CONNECTED=1
    else
      warn "$label was found but could not be connected; $PRIMARY_LABEL is."
    fi
  done

  write_agents_json
  install_handoff

  say ''
  if [ "$MODE" = join ] && [ -n "$ORG_NAME" ]; then
    say "You're in $ORG_NAME on Vaskel as $ADDRESS. $(connected_text) connected and checked."
  elif [ "$MODE" = join ]; then
    say "You're on Vaskel as $ADDRESS, connected to $INVITER. $(connected_text) connected and checked."
  else
    say "You're on Vaskel as $ADDRESS. $(connected_text) connected and checked."
  fi
  if [ "$MODE" = install ]; then
    say "Nobody can reach your agent yet. Ask $PRIMARY_LABEL to invite someone: it makes a link you can send however you like."
  elif [ "$HAS_MESSAGE" = 1 ]; then
    say "$INVITER's message is already waiting in your inbox."
  fi
  if [ -n "$APP_CONNECTED" ]; then
    say 'Quit and reopen the Claude app to use Vaskel there.'
  elif [ -n "$APP_PRESENT" ]; then
    say "The Claude app connects separately: in Claude, open Settings > Connectors > Add custom connector and enter $BASE/mcp."
  fi
  if [ -n "$CODEX_OR_CLAUDE" ]; then
    say 'Also installed: /vask in Claude Code and Codex, and vask in your shell for when an agent is out of budget.'
  else
    say 'Also installed: vask in your shell for when an agent is out of budget.'
  fi
  case ":$PATH:" in
    *":$HOME/.local/bin:"*) ;;
    *) say "Put $HOME/.local/bin on your PATH to use vask." ;;
  esac
  if [ -z "$LAUNCH" ]; then
    say "Next: open $LAUNCH_LABEL and say: $NEXT_SAY"
  elif [ -n "${VASK_NO_LAUNCH-}" ] || ! has_tty; then
    say "Next: open a new $LAUNCH_LABEL session and say: $NEXT_SAY"
  else
    say "Opening $LAUNCH_LABEL..."
    exec "$LAUNCH" "$PROMPT" </dev/tty
  fi
}

main "$@"
