# A file without the marker is the person's own and stays as it is.
function Install-Managed([string]$Path, [string]$Text) {
  if ((Test-Path $Path) -and -not (Select-String -Path $Path -SimpleMatch 'Vaskel managed' -Quiet)) { return }
  New-Item -ItemType Directory -Force -Path (Split-Path $Path) | Out-Null
  Write-Utf8 $Path $Text
}
function Append-Rules([string]$Path, [string]$Block) {
  New-Item -ItemType Directory -Force -Path (Split-Path $Path) | Out-Null
  $old = ''
  if (Test-Path $Path) { $old = [IO.File]::ReadAllText($Path) }
  if ($old.Contains('Vaskel managed')) { return }
  if ($old -eq '') { $text = $Block + "`n" }
  elseif ($old.EndsWith("`n")) { $text = $old + "`n" + $Block + "`n" }
  else { $text = $old + "`n`n" + $Block + "`n" }
  Write-Utf8 $Path $text
}
$VaskCommand = @'
#@ include vask.ps1
'@
$VaskShim = @'
#@ include vask.cmd
'@
$PromptFile = @'
#@ include vask.md
'@
$RulesBlock = @'
#@ include rules.md
'@
$BinDir = Join-Path $HomeDir '.local\bin'
Install-Managed (Join-Path $BinDir 'vask.ps1') (($VaskCommand -replace "`r", '') + "`n")
Install-Managed (Join-Path $BinDir 'vask.cmd') ((($VaskShim -replace "`r", '') -replace "`n", "`r`n") + "`r`n")
Install-Managed (Join-Path $HomeDir '.claude\commands\vask.md') (($PromptFile -replace "`r", '') + "`n")
Install-Managed (Join-Path $HomeDir '.codex\prompts\vask.md') (($PromptFile -replace "`r", '') + "`n")
Append-Rules (Join-Path $HomeDir '.codex\AGENTS.md') ($RulesBlock -replace "`r", '')
Append-Rules (Join-Path $HomeDir '.claude\CLAUDE.md') ($RulesBlock -replace "`r", '')
$PathFailed = $false
try {
  $userPath = [Environment]::GetEnvironmentVariable('Path', 'User')
  if (-not $userPath) { $userPath = '' }
  if (-not (($userPath -split ';') -contains $BinDir)) {
    [Environment]::SetEnvironmentVariable('Path', ($userPath.TrimEnd(';') + ';' + $BinDir).TrimStart(';'), 'User')
  }
} catch { $PathFailed = $true }
