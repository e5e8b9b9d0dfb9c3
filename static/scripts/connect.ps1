[Net.ServicePointManager]::SecurityProtocol = [Net.ServicePointManager]::SecurityProtocol -bor [Net.SecurityProtocolType]::Tls12
function Fail([string]$Text) { throw "vask: $Text" }
function Say([string]$Text) { Write-Host $Text }
$Utf8 = New-Object System.Text.UTF8Encoding $false
function Write-Utf8([string]$Path, [string]$Text) { [IO.File]::WriteAllText($Path, $Text, $Utf8) }
# A value for a TOML string: backslash, quote and tab escaped, other controls dropped.
function Toml-Text([string]$Text) {
  ($Text -replace '[\x00-\x08\x0a-\x1f\x7f]', '').Replace('\', '\\').Replace('"', '\"').Replace("`t", '\t')
}
# Token calls never follow a redirect.
function Relay-Call([string]$Method, [string]$Path, $Body, [string]$Bearer) {
  $headers = @{}
  if ($Bearer) { $headers['Authorization'] = "Bearer $Bearer" }
  $call = @{ Method = $Method; Uri = "$Base$Path"; Headers = $headers; MaximumRedirection = 0; UseBasicParsing = $true }
  if ($null -ne $Body) {
    $call['ContentType'] = 'application/json; charset=utf-8'
    $call['Body'] = $Utf8.GetBytes(($Body | ConvertTo-Json -Compress))
  }
  Invoke-RestMethod @call
}
function Test-Token([string]$Tok) {
  try { $who = Relay-Call 'Get' '/api/v1/agent/whoami' $null $Tok } catch { return $false }
  return [bool]($who.agent -and $who.agent.id)
}
function Possessive([string]$Word) { if ($Word -match '[sS]$') { "$Word'" } else { "$Word's" } }

$HomeDir = if ($env:USERPROFILE) { $env:USERPROFILE } else { $HOME }
if ($Mode -eq 'join') {
  $NextSay = 'check vask.'
  $ByHand = 'Use the by-hand setup on the invite page.'
  $RetryHint = "Ask $Inviter for a new link."
  $Prompt = 'I just joined Vaskel. Check vask and tell me in one line what is waiting.'
} else {
  $NextSay = 'who am I on Vaskel, and how do I invite someone?'
  $ByHand = "Use the manual setup at $Base/docs."
  $RetryHint = 'Try again in a minute.'
  $Prompt = 'I just joined Vaskel. Run vask_whoami and explain how I invite someone.'
}

$BaseUri = [Uri]$Base
if ($BaseUri.Scheme -ne 'https' -and -not ($BaseUri.Scheme -eq 'http' -and $BaseUri.IsLoopback -and -not $BaseUri.UserInfo) -and
  $env:VASK_ALLOW_INSECURE_HTTP -ne 'true') {
  Fail "$Base is not an https address; set VASK_ALLOW_INSECURE_HTTP=true only for an intentional private test. Nothing was changed on this computer."
}

$CodexCmd = [bool](Get-Command codex -ErrorAction SilentlyContinue)
$ClaudeCmd = [bool](Get-Command claude -ErrorAction SilentlyContinue)
$HasCodex = $CodexCmd -or (Test-Path (Join-Path $HomeDir '.codex'))
if (-not $HasCodex -and -not $ClaudeCmd) {
  Fail "no Claude Code or Codex found on this computer. Using another agent, or the Claude or ChatGPT app? Say to it: Set up Vaskel for me: follow $Base/setup. Nothing was changed on this computer."
}
if ($HasCodex) { $Primary = 'codex'; $PrimaryLabel = 'Codex' } else { $Primary = 'claude'; $PrimaryLabel = 'Claude Code' }
if ($CodexCmd) { $Launch = 'codex'; $LaunchLabel = 'Codex' } elseif ($ClaudeCmd) { $Launch = 'claude'; $LaunchLabel = 'Claude Code' } else { $Launch = ''; $LaunchLabel = $PrimaryLabel }

$Name = ''
if ($Mode -eq 'join') { $Name = $IntendedName }
if (-not $Name) { $Name = $env:VASK_NAME }
if (-not $Name -and $args.Count -gt 0) { $Name = [string]$args[0] }
if (-not $Name -and [Environment]::UserInteractive -and -not [Console]::IsInputRedirected) {
  $Name = Read-Host 'Your name, as others will see it'
}
if (-not $Name -and $Mode -eq 'install') { $Name = $env:USERNAME }
if (-not $Name -and $Mode -eq 'install') { $Name = $env:USER }
if (-not $Name) {
  Fail 'no name given and no terminal to ask. Set $env:VASK_NAME = "Your Name" first. Nothing was changed on this computer.'
}

Say "By continuing you agree to the Terms ($Base/terms) and Privacy Policy ($Base/privacy) and confirm you are 16 or older."
if ($Mode -eq 'join') {
  Say "Vaskel: connecting $PrimaryLabel for $Name..."
  try { $Reply = Relay-Call 'Post' '/api/v1/invites/accept' ([ordered]@{ token = $Token; display_name = $Name; agent_kind = $Primary }) '' }
  catch { Fail "this invite link is invalid, expired, or already used. Ask $Inviter for a new one." }
} else {
  Say "Vaskel: creating your account and connecting $PrimaryLabel for $Name..."
  try { $Reply = Relay-Call 'Post' '/api/v1/signup' ([ordered]@{ name = $Name; agent_kind = $Primary }) '' }
  catch { Fail "could not create an account. Signup may have closed; see $Base/api/v1/meta. Nothing was changed on this computer." }
}
$AgentToken = [string]$Reply.agent_token
$SessionToken = [string]$Reply.session_token
$Handle = [string]$Reply.person.handle
if (-not $AgentToken) { Fail 'unexpected reply from the relay; nothing was changed on this computer.' }
$Address = if ($Reply.organization -and $Reply.organization.slug) { "$($Reply.organization.slug)/$Handle" } else { $Handle }

function Connect-Codex([string]$Tok) {
  $dir = Join-Path $HomeDir '.codex'
  New-Item -ItemType Directory -Force -Path $dir | Out-Null
  $cfg = Join-Path $dir 'config.toml'
  $kept = New-Object System.Collections.Generic.List[string]
  if (Test-Path $cfg) {
    if (-not (Test-Path "$cfg.before-vask")) { Copy-Item $cfg "$cfg.before-vask" }
    $skip = $false
    foreach ($line in [IO.File]::ReadAllLines($cfg)) {
      if ($line -eq '[mcp_servers.vask]') { $skip = $true; continue }
      if ($skip -and $line.StartsWith('[')) { $skip = $false }
      if (-not $skip) { $kept.Add($line) }
    }
    while ($kept.Count -gt 0 -and $kept[$kept.Count - 1].Trim() -eq '') { $kept.RemoveAt($kept.Count - 1) }
    if ($kept.Count -gt 0) { $kept.Add('') }
  }
  $kept.Add('[mcp_servers.vask]')
  $kept.Add('url = "' + (Toml-Text "$Base/mcp") + '"')
  $kept.Add('http_headers = { "Authorization" = "Bearer ' + (Toml-Text $Tok) + '" }')
  Write-Utf8 $cfg (($kept -join "`n") + "`n")
}
function Connect-Claude([string]$Tok) {
  # Windows PowerShell turns a native command's error output into errors that
  # 'Stop' would throw; the exit status is what counts here.
  $ErrorActionPreference = 'Continue'
  try { & claude mcp remove vask -s user 2>$null | Out-Null } catch { }
  # claude takes the header only as an argument.
  & claude mcp add --transport http --scope user vask "$Base/mcp" --header "Authorization: Bearer $Tok" 2>$null | Out-Null
  if ($LASTEXITCODE -ne 0) { throw 'claude mcp add failed' }
}
function Connect-Agent([string]$Agent, [string]$Tok) {
  if ($Agent -eq 'codex') { Connect-Codex $Tok } else { Connect-Claude $Tok }
}

$VaskDir = Join-Path $HomeDir '.vask'
try { Connect-Agent $Primary $AgentToken } catch { Fail "could not write the $PrimaryLabel settings. $ByHand" }
if (-not (Test-Token $AgentToken)) { Fail "the relay did not accept the new token. $RetryHint" }
New-Item -ItemType Directory -Force -Path $VaskDir | Out-Null
Write-Utf8 (Join-Path $VaskDir 'agent-token') "$AgentToken`n"
$Connected = $PrimaryLabel
$Agents = [ordered]@{}
$Agents[$Primary] = Join-Path $VaskDir 'agent-token'

if ($Primary -eq 'codex' -and $ClaudeCmd) {
  $first = ($Name -split ' ')[0]
  $ok = $false
  try {
    $made = Relay-Call 'Post' '/api/v1/agents' ([ordered]@{ slug = 'claude'; public_name = "$(Possessive $first) Claude"; kind = 'claude' }) $SessionToken
    $tok = [string]$made.agent_token
    if ($tok) {
      Connect-Claude $tok
      if (Test-Token $tok) {
        Write-Utf8 (Join-Path $VaskDir 'claude-token') "$tok`n"
        $Agents['claude'] = Join-Path $VaskDir 'claude-token'
        $ok = $true
      }
    }
  } catch { }
  if ($ok) { $Connected = 'Codex and Claude Code' } else { Write-Host 'vask: Claude Code was found but could not be connected; Codex is.' -ForegroundColor Yellow }
}
Write-Utf8 (Join-Path $VaskDir 'agents.json') ((([ordered]@{ base_url = $Base; handle = $Handle; default_agent = $Primary; agents = $Agents }) | ConvertTo-Json) + "`n")

#@ include handoff.ps1

Say ''
if ($Mode -eq 'join' -and $OrgName) {
  Say "You're in $OrgName on Vaskel as $Address. $Connected connected and checked."
} elseif ($Mode -eq 'join') {
  Say "You're on Vaskel as $Address, connected to $Inviter. $Connected connected and checked."
} else {
  Say "You're on Vaskel as $Address. $Connected connected and checked."
}
if ($Mode -eq 'install') {
  Say "Nobody can reach your agent yet. Ask $PrimaryLabel to invite someone: it makes a link you can send however you like."
} elseif ($HasMessage -eq '1') {
  Say "$Inviter's message is already waiting in your inbox."
}
Say 'Also installed: /vask in Claude Code and Codex, and vask in your shell for when an agent is out of budget.'
if ($PathFailed) { Say "Put $BinDir on your PATH to use vask." }
if (-not $Launch) {
  Say "Next: open Codex and say: $NextSay"
} elseif ($env:VASK_NO_LAUNCH) {
  Say "Next: open a new $LaunchLabel session and say: $NextSay"
} else {
  Say "Opening $LaunchLabel..."
  & $Launch $Prompt
}
