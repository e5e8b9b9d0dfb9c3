#!/bin/sh
# Vaskel: creates your account and connects the coding agents on this computer.
# Run: curl -fsSL <relay>/install.sh | VASK_NAME='Your Name' sh
[ -n "${ZSH_VERSION-}" ] && emulate sh
set -eu
umask 077
BASE='{{BASE_URL}}'
MODE='install'
TOKEN=''
INVITER=''
INTENDED_NAME=''
HAS_MESSAGE=0
ORG_NAME=''
#@ include connect.sh
