#!/usr/bin/env bash
# Builds the .NET declarations, wrapper, example and tests with Mono's C#
# compiler and runs them against the Linux library and a vktl-sim, as an
# integrator's program would load them: Vktl32.Interop.dll beside its
# .config, the DllImport name "vktl32" mapped to libvktl32.so.1 found on
# the library path. Exits 77 (skipped) without mcs or mono.
#
#   run.sh SOURCE_DIR LIBRARY_DIR VKTL_SIM WORK_DIR
set -euo pipefail
src=$1/bindings/dotnet
lib=$(cd "$2" && pwd)
sim=$(cd "$(dirname "$3")" && pwd)/$(basename "$3")
work=$4
for tool in mcs mono; do
  if ! command -v "$tool" >/dev/null; then
    echo "dotnet: $tool not found (scripts/install-deps.sh installs mono-mcs and mono-runtime); skipped"
    exit 77
  fi
done
rm -rf "$work"
mkdir -p "$work"
mcs -nologo -warnaserror -target:library -out:"$work/Vktl32.Interop.dll" -doc:"$work/Vktl32.Interop.xml" \
  "$src/Vktl32.Native.cs" "$src/Reader.cs"
cp "$src/Vktl32.Interop.dll.config" "$work/"
mcs -nologo -warnaserror -r:"$work/Vktl32.Interop.dll" -out:"$work/Example.exe" "$src/Example.cs"
mcs -nologo -warnaserror -r:"$work/Vktl32.Interop.dll" -out:"$work/Tests.exe" "$src/tests/Tests.cs"

fifo="$work/sim.fifo"
mkfifo "$fifo"
"$sim" --quiet >"$fifo" &
pid=$!
trap 'kill $pid 2>/dev/null || true; wait $pid 2>/dev/null || true' EXIT
read -r dev <"$fifo"

export LD_LIBRARY_PATH="$lib${LD_LIBRARY_PATH:+:$LD_LIBRARY_PATH}"
cd "$work"
mono Tests.exe "$dev"
# The example as its comment says to run it.
out=$(mono Example.exe "$dev")
echo "$out"
grep -q '^status   .*(sim)' <<<"$out"
grep -q '^block 4  [0-9A-F]\{32\}$' <<<"$out"
