#!/usr/bin/env bash
# Runs the README's examples as written: the shell block of "Command line"
# and the C program of "Using the library" (built with the line under it),
# in a folder of their own where build/ and include/ are this tree's.
#   run_examples.sh SOURCE_DIR BUILD_DIR
set -euo pipefail
src=$1
bin=$2
work=$(mktemp -d /tmp/vktl-readme.XXXXXX)
sim_pid=
examples_pid=
cleanup() {
  [ -n "$sim_pid" ] && kill "$sim_pid" 2>/dev/null || true
  # The examples' own vktl-sim, should they stop before they end it.
  [ -n "$examples_pid" ] && kill -- "-$examples_pid" 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT
ln -s "$bin" "$work/build"
ln -s "$src/include" "$work/include"

# The first fenced block of the given language after the heading.
block() {
  awk -v heading="$1" -v lang="$2" '
    $0 == heading { inside = 1; next }
    inside && /^## / { exit }
    inside && $0 == "```" lang { taking = 1; next }
    taking && $0 == "```" { exit }
    taking { print }
  ' "$src/README.md"
}

block "## Command line" sh >"$work/examples.sh"
[ -s "$work/examples.sh" ] || { echo "README: no sh block under '## Command line'"; exit 1; }
cd "$work"
setsid bash -e examples.sh >examples.out 2>&1 &
examples_pid=$!
wait "$examples_pid" || {
  echo "README command-line examples failed:"
  cat "$work/examples.out"
  exit 1
}
cd - >/dev/null

block "## Using the library" c >"$work/status.c"
[ -s "$work/status.c" ] || { echo "README: no c block under '## Using the library'"; exit 1; }
# The build line is the indented one right after the block; the program runs
# against a simulated reader rather than /dev/ttyUSB0.
compile=$(awk '/^## Using the library/ { inside = 1 } inside && /^    cc / { sub(/^    /, ""); print; exit }' "$src/README.md")
compile=${compile%% && *}
[ -n "$compile" ] || { echo "README: no build line for the C example"; exit 1; }
(cd "$work" && eval "$compile")
"$bin/vktl-sim" --quiet >"$work/sim.dev" &
sim_pid=$!
for _ in $(seq 50); do [ -s "$work/sim.dev" ] && break; sleep 0.1; done
dev=$(head -1 "$work/sim.dev")
out=$(cd "$work" && ./status "$dev")
case "$out" in
  VKR*) ;;
  *) echo "README C example printed: $out"; exit 1 ;;
esac
# Without a reader it fails with the library's words, and closes nothing.
if (cd "$work" && ./status /nonexistent/ttyUSB0 2>"$work/err"); then
  echo "README C example succeeded without a reader"; exit 1
fi
grep -q "no such device" "$work/err" || { echo "README C example said: $(cat "$work/err")"; exit 1; }
echo "README examples ran as written"
