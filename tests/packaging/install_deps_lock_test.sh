#!/usr/bin/env bash
# scripts/install-deps.sh while another package manager holds its lock: it
# waits, saying who holds it, and runs apt only once the lock is free; past
# its limit it gives up with the same words. The package tools are stand-ins
# on PATH: nothing is installed and the machine's own locks are not touched.
set -euo pipefail
script=$(cd "$(dirname "$0")/../.." && pwd)/scripts/install-deps.sh
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
mkdir "$tmp/bin"
lock=$tmp/lock-frontend
: >"$lock"
stub() { printf '#!/bin/sh\n%s\n' "$2" >"$tmp/bin/$1" && chmod +x "$tmp/bin/$1"; }
stub dpkg-query 'exit 1'
stub dpkg 'exit 0'
stub debconf-set-selections 'cat >/dev/null'
stub id 'echo 0'
stub apt-get "flock -n '$lock' true || echo \"apt-get \$* ran while the lock was held\" >>'$tmp/wrong'; echo \"\$*\" >>'$tmp/apt'"
run() { PATH="$tmp/bin:$PATH" VKTL_NO_WINDOWS=1 VKTL_APT_LOCKS="$lock" VKTL_APT_LOCK_WAIT=$1 "$script" 2>"$tmp/err"; }
fail() { echo "FAIL: $*" >&2; cat "$tmp/err" >&2; exit 1; }
# On a loaded machine the holder may take its lock later than asked: go on
# only once it holds it (for at most 10 s).
held() {
  for _ in $(seq 200); do
    flock -n "$lock" true || return 0
    sleep 0.05
  done
  fail "the stand-in holder never took the lock"
}

if ! command -v lslocks >/dev/null && ! command -v fuser >/dev/null; then
  echo "SKIP: neither lslocks nor fuser here to tell who holds a lock"
  exit 0
fi

# Held for a moment: waited for, then apt runs.
flock "$lock" sleep 3 &
holder=$!
held
run 60 || fail "install-deps failed while waiting"
wait "$holder"
[ ! -e "$tmp/wrong" ] || fail "$(cat "$tmp/wrong")"
grep -q "install" "$tmp/apt" || fail "apt-get install never ran"
grep -q "waiting for the package manager: .*holds $lock" "$tmp/err" || fail "no word of what it waited for"
grep -q "Lock::Timeout" "$tmp/apt" || fail "apt-get was not told to wait for its lock too"

# Held past the limit: it gives up, and says why.
rm -f "$tmp/apt"
flock "$lock" sleep 4 &
holder=$!
held
if run 1; then fail "install-deps went on while the lock was held"; fi
wait "$holder"
grep -q "gave up after 1s: .*holds $lock" "$tmp/err" || fail "no word of giving up"
[ ! -e "$tmp/apt" ] || fail "apt-get ran although install-deps gave up"
echo "install-deps waits for the package manager's lock"
