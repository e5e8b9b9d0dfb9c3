#!/bin/sh
# Vaskel: joins through an invite and connects the coding agents on this computer.
[ -n "${ZSH_VERSION-}" ] && emulate sh
set -eu
umask 077
BASE='{{BASE_URL}}'
MODE='join'
TOKEN='{{TOKEN}}'
INVITER='{{INVITER}}'
INTENDED_NAME='{{INTENDED_NAME}}'
HAS_MESSAGE='{{HAS_MESSAGE}}'
ORG_NAME='{{ORG_NAME}}'
#@ include connect.sh
