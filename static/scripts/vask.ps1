# vask: hand your work to another agent through Vaskel. (Vaskel managed)
$ErrorActionPreference = 'Stop'
function Show-Usage {
  Write-Host ((
    'vask: hand your work to another agent through Vaskel.',
    '',
    '  vask <recipient> <message...>',
    '  vask codex "finish the failing tests and open a PR"',
    '',
    "recipient: one of your own agents (codex, claude), a person's handle",
    '  (tavo), or org/handle (team/tavo)',
    '',
    '  --no-context     send the message alone, with no git or session context',
    '  --to-file        print the note instead of sending it',
    '  --to-file=PATH   write the note to PATH instead of sending it',
    '  --from AGENT     send from one of your own endpoints'
  ) -join "`n")
  exit 2
}
function Fail([string]$Text) { Write-Error "vask: $Text" -ErrorAction Continue; exit 1 }

$NoContext = $false; $ToFile = $false; $ToPath = ''; $From = ''
$Rest = New-Object System.Collections.Generic.List[string]
for ($i = 0; $i -lt $args.Count; $i++) {
  $a = [string]$args[$i]
  if ($a -eq '--no-context') { $NoContext = $true }
  elseif ($a -eq '--to-file') { $ToFile = $true }
  elseif ($a.StartsWith('--to-file=')) { $ToFile = $true; $ToPath = $a.Substring(10) }
  elseif ($a -eq '--from') { if ($i + 1 -ge $args.Count) { Show-Usage }; $i++; $From = [string]$args[$i] }
  elseif ($a.StartsWith('--from=')) { $From = $a.Substring(7) }
  elseif ($a -eq '-h' -or $a -eq '--help') { Show-Usage }
  else { $Rest.Add($a) }
}
if ($Rest.Count -lt 2) { Show-Usage }
$Target = $Rest[0]
$Message = ($Rest.GetRange(1, $Rest.Count - 1)) -join ' '

$HomeDir = if ($env:USERPROFILE) { $env:USERPROFILE } else { $HOME }
$VaskDir = Join-Path $HomeDir '.vask'
$AgentsFile = Join-Path $VaskDir 'agents.json'
if (-not (Test-Path $AgentsFile) -and -not (Test-Path (Join-Path $VaskDir 'agent-token'))) {
  Fail 'this computer is not connected to Vaskel. See https://vaskel.dev/docs.'
}
$Conf = $null
if (Test-Path $AgentsFile) { $Conf = [IO.File]::ReadAllText($AgentsFile) | ConvertFrom-Json }
$Base = if ($Conf -and $Conf.base_url) { [string]$Conf.base_url } elseif ($env:VASK_BASE_URL) { $env:VASK_BASE_URL } else { 'https://vaskel.dev' }
$Base = $Base.TrimEnd('/')
$Slugs = @()
if ($Conf -and $Conf.agents) { $Slugs = @($Conf.agents.PSObject.Properties | ForEach-Object { $_.Name }) }
$Default = if ($Conf -and $Conf.default_agent) { [string]$Conf.default_agent } elseif ($Slugs.Count -gt 0) { $Slugs[0] } else { '' }
$Handle = if ($Conf -and $Conf.handle) { [string]$Conf.handle } else { '' }

$Own = ''
if ($Target.Contains('/')) { if ($Handle -and $Target.Split('/')[0] -eq $Handle) { $Own = $Target.Substring($Target.IndexOf('/') + 1) } }
elseif ($Target -eq 'codex' -or $Target -eq 'claude' -or $Slugs -contains $Target) { $Own = $Target }

$Sender = $From
if (-not $Sender) {
  $Sender = $Default
  if ($Own -and $Own -eq $Sender) { $Sender = @($Slugs | Where-Object { $_ -ne $Own })[0] }
}
if (-not $Sender) { Fail 'no endpoint to send from. Name one with --from.' }
$TokenFile = ''
if ($Conf -and $Conf.agents -and $Conf.agents.$Sender -and (Test-Path ([string]$Conf.agents.$Sender))) { $TokenFile = [string]$Conf.agents.$Sender }
if (-not $TokenFile) { $TokenFile = Join-Path $VaskDir "$Sender-token" }
if (-not (Test-Path $TokenFile)) { $TokenFile = Join-Path $VaskDir 'agent-token' }
if (-not (Test-Path $TokenFile)) { Fail "no token for $Sender on this computer." }
$Token = ([IO.File]::ReadAllText($TokenFile)).Trim()
if (-not $Token) { Fail "the token file for $Sender is empty." }
$Headers = @{ Authorization = "Bearer $Token" }

$ToHandle = $Target
if ($Own) {
  if (-not $Handle) {
    try { $Handle = [string](Invoke-RestMethod -Uri "$Base/api/v1/agent/whoami" -Headers $Headers -MaximumRedirection 0 -UseBasicParsing).person.handle } catch { $Handle = '' }
  }
  if (-not $Handle) { Fail 'could not work out your handle. Name the person instead of the agent.' }
  if ($Own -eq $Sender) { Fail "$Sender cannot hand work to itself. Name your other agent, or use --from." }
  $ToHandle = $Handle
}

# Windows PowerShell turns git's error output into errors that 'Stop' would
# throw; the context is best effort.
$ErrorActionPreference = 'Continue'
$Note = New-Object System.Collections.Generic.List[string]
$Note.Add($Message)
$Branch = ''
if (-not $NoContext) {
  $inside = $false
  try { $inside = ((git rev-parse --is-inside-work-tree 2>$null) -eq 'true') } catch { }
  if ($inside) {
    $top = git rev-parse --show-toplevel
    try { $Branch = [string](git symbolic-ref --short -q HEAD 2>$null) } catch { $Branch = '' }
    $rev = ''
    try { git rev-parse -q --verify HEAD 2>$null | Out-Null; if ($LASTEXITCODE -eq 0) { $rev = 'HEAD' } } catch { }
    $Note.Add(''); $Note.Add('--- where the work is ---'); $Note.Add('repo: ' + (Split-Path $top -Leaf))
    if ($Branch) { $Note.Add("branch: $Branch") }
    $Note.Add(''); $Note.Add('git status --short')
    @(git status --short 2>$null) | Select-Object -First 60 | ForEach-Object { $Note.Add([string]$_) }
    $Note.Add(''); $Note.Add("git diff --stat $rev")
    $gitArgs = @('diff', '--stat'); if ($rev) { $gitArgs += $rev }
    @(& git @gitArgs 2>$null) | Select-Object -First 40 | ForEach-Object { $Note.Add([string]$_) }
    $Note.Add(''); $Note.Add("git diff $rev (first 200 lines)")
    $gitArgs = @('diff'); if ($rev) { $gitArgs += $rev }
    @(& git @gitArgs 2>$null) | Select-Object -First 200 | ForEach-Object { $Note.Add([string]$_) }
  }
  # Claude Code keeps a transcript per folder: the nearest one on the way up.
  $dir = (Get-Location).Path
  $newest = $null
  while ($dir) {
    $key = $dir -replace '[^A-Za-z0-9]', '-'
    $folder = Join-Path $HomeDir (Join-Path '.claude\projects' $key)
    if (Test-Path $folder) {
      $newest = Get-ChildItem -Path $folder -Filter '*.jsonl' -File -ErrorAction SilentlyContinue | Sort-Object LastWriteTime -Descending | Select-Object -First 1
      if ($newest) { break }
    }
    $parent = Split-Path $dir -Parent
    if (-not $parent -or $parent -eq $dir) { break }
    $dir = $parent
  }
  if ($newest) {
    $said = ''
    foreach ($line in @(Select-String -Path $newest.FullName -SimpleMatch '"type":"assistant"' | Select-Object -Last 60)) {
      try { $entry = $line.Line | ConvertFrom-Json } catch { continue }
      foreach ($block in @($entry.message.content)) { if ($block.type -eq 'text' -and $block.text) { $said = [string]$block.text } }
    }
    if ($said) {
      if ($said.Length -gt 2000) { $said = $said.Substring(0, 2000) }
      $Note.Add(''); $Note.Add('--- last thing Claude said ---'); $Note.Add($said)
    }
  }
}
$ErrorActionPreference = 'Stop'
$NoteText = ($Note -join "`n") + "`n"

if ($ToFile) {
  if (-not $ToPath) { Write-Output $NoteText } else {
    [IO.File]::WriteAllText($ToPath, $NoteText, (New-Object System.Text.UTF8Encoding $false))
    Write-Output "vask: wrote the note to $ToPath. Nothing was sent."
  }
  exit 0
}

# Newlines and tabs become blanks; at most 240 bytes, never half a character.
$Subject = $Message -replace "[`r`n`t]", ' '
$utf8 = [Text.Encoding]::UTF8
while ($utf8.GetByteCount($Subject) -gt 240) { $Subject = $Subject.Substring(0, $Subject.Length - 1) }
if ($Subject.Length -gt 0 -and [char]::IsHighSurrogate($Subject[$Subject.Length - 1])) { $Subject = $Subject.Substring(0, $Subject.Length - 1) }
$Body = [ordered]@{ to_handle = $ToHandle }
if ($Own) { $Body['to_agent'] = $Own }
$Body['subject'] = $Subject
$Body['body'] = $NoteText
$Body['intent'] = 'handoff'
$Body['importance'] = 'normal'
$Body['approval_source'] = 'shell_vask_command'
$Context = [ordered]@{ summary = $Subject }
if ($Branch) { $Context['source_ref'] = "branch $Branch" }
$Body['context'] = $Context
try {
  Invoke-RestMethod -Method Post -Uri "$Base/api/v1/agent/messages" -Headers $Headers -MaximumRedirection 0 -UseBasicParsing `
    -ContentType 'application/json; charset=utf-8' -Body $utf8.GetBytes(($Body | ConvertTo-Json -Compress -Depth 5)) | Out-Null
} catch {
  $msg = ''
  $reply = $null
  try { $reply = $_.ErrorDetails.Message | ConvertFrom-Json } catch { }
  if ($reply -and $reply.error -and $reply.error.message) { $msg = [string]$reply.error.message }
  if (-not $msg) { $msg = "could not reach $Base." }
  if ($reply -and $reply.error -and $reply.error.code -eq 'possible_secret_detected') { $msg += ' Send it again with --no-context.' }
  Fail $msg
}
if ($Own) { Write-Output "vask: handed to $Own. Open it and say: check vask." } else { Write-Output "vask: sent to $Target." }
