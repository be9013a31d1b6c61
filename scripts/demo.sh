#!/usr/bin/env bash
# A short session against one simulated reader (vktl-sim), each step shown
# before it runs. Parts for the card families live in scripts/demo.d/.
set -euo pipefail
build=${1:-build}
fifo=$(mktemp -u)
mkfifo "$fifo"
"$build/vktl-sim" --quiet >"$fifo" &
sim_pid=$!
trap 'kill $sim_pid 2>/dev/null; rm -f "$fifo"' EXIT
read -r dev <"$fifo"
echo "simulated reader on $dev"
echo
vktl() {
  echo "\$ vktl $*"
  "$build/vktl" --device "$dev" "$@" || echo "(exit $?)"
  echo
}
vktl info
vktl eeprom write 0 48656C6C6F
vktl eeprom read 0 5
vktl --json eeprom read 0 5
vktl check-mode 0x81
vktl --check-mode 0x81 info
vktl --check-mode 0x81 check-mode 0
if [ -d scripts/demo.d ]; then
  for part in scripts/demo.d/*.sh; do
    [ -f "$part" ] && . "$part"
  done
fi
echo "demo finished"
