#!/bin/sh
echo 'vask: this invite link is invalid, expired, or already used. Ask the person who sent it for a new one.' >&2
exit 1
