#!/usr/bin/env bash
# Runs a program with the device path of a fresh vktl-sim as its argument.
set -euo pipefail
sim=$1
shift
fifo=$(mktemp -u)
mkfifo "$fifo"
"$sim" --quiet >"$fifo" &
pid=$!
trap 'kill $pid 2>/dev/null; rm -f "$fifo"' EXIT
read -r dev <"$fifo"
"$@" "$dev"
