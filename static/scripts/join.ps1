# Vaskel: joins through an invite and connects Codex and Claude Code on this computer.
& {
$ErrorActionPreference = 'Stop'
$Base = '{{BASE_URL}}'
$Mode = 'join'
$Token = '{{TOKEN}}'
$Inviter = '{{INVITER}}'
$IntendedName = '{{INTENDED_NAME}}'
$HasMessage = '{{HAS_MESSAGE}}'
$OrgName = '{{ORG_NAME}}'
#@ include connect.ps1
} @args
