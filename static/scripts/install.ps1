# Vaskel: creates your account and connects Codex and Claude Code on this computer.
# Run in PowerShell: $env:VASK_NAME='Your Name'; irm <relay>/install.ps1 | iex
& {
$ErrorActionPreference = 'Stop'
$Base = '{{BASE_URL}}'
$Mode = 'install'
$Token = ''
$Inviter = ''
$IntendedName = ''
$HasMessage = '0'
$OrgName = ''
#@ include connect.ps1
} @args
