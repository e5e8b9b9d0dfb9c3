rules_block() {
  cat <<'VASK_RULES_EOF'
#@ include rules.md
VASK_RULES_EOF
}

prompt_file() {
  cat <<'VASK_PROMPT_EOF'
#@ include vask.md
VASK_PROMPT_EOF
}

install_handoff() {
  install_managed "$HOME/.local/bin/vask" <<'VASK_COMMAND_EOF'
#@ include vask
VASK_COMMAND_EOF
  if grep -q 'Vaskel managed' "$HOME/.local/bin/vask"; then chmod 755 "$HOME/.local/bin/vask"; fi
  if [ -n "$CODEX_OR_CLAUDE" ]; then
    prompt_file | install_managed "$HOME/.claude/commands/vask.md"
    prompt_file | install_managed "$HOME/.codex/prompts/vask.md"
    append_rules "$HOME/.codex/AGENTS.md"
    append_rules "$HOME/.claude/CLAUDE.md"
  fi
}
