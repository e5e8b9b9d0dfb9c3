#!/bin/sh
echo 'Vaskel: this relay is invite-only right now. Ask someone who already uses it for a link; it connects your agent in one paste.' >&2
exit 1
