#!/usr/bin/env bash
# Cross-builds vktl32.dll and its Windows test program with mingw-w64, then
# runs the tests under Wine (32-bit) in a prefix of their own, with COM ports
# mapped to simulated readers on ptys. Stops the wineserver and the
# simulators at the end, whatever happened. Exits non-zero on any failure.
#
#   VKTL_BUILD      native build folder (for vktl-sim), default build
#   VKTL_WIN_BUILD  Windows build folder, default build-win32
#   VKTL_NO_WINDOWS=1 skips everything
set -euo pipefail
cd "$(dirname "$0")/.."

if [ "${VKTL_NO_WINDOWS:-0}" = 1 ]; then
  echo "test-windows: skipped (VKTL_NO_WINDOWS=1)"
  exit 0
fi
for tool in wine wineboot wineserver i686-w64-mingw32-g++; do
  if ! command -v "$tool" >/dev/null; then
    echo "test-windows: $tool not found (scripts/install-deps.sh installs it)" >&2
    exit 1
  fi
done

native=${VKTL_BUILD:-build}
win=${VKTL_WIN_BUILD:-build-win32}
jobs=$(nproc)

work=$(mktemp -d "${TMPDIR:-/tmp}/vktl-wine.XXXXXX")
sim_pids=()
cleanup() {
  if [ -n "${wine_started:-}" ]; then wineserver -k >/dev/null 2>&1 || true; fi
  for pid in "${sim_pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  for pid in "${sim_pids[@]}"; do wait "$pid" 2>/dev/null || true; done
  rm -rf "$work"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

# step LOG COMMAND...: runs a build step quietly, shows its log if it fails.
step() {
  local log="$work/$1.log"
  shift
  if ! "$@" >"$log" 2>&1; then
    echo "test-windows: failed: $*" >&2
    tail -n 40 "$log" >&2
    exit 1
  fi
}

echo "test-windows: building vktl-sim and the DLL"
step native-configure cmake -S . -B "$native" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo
step native-build cmake --build "$native" -j "$jobs" --target vktl-sim
step win-configure cmake -S . -B "$win" -G Ninja -DCMAKE_BUILD_TYPE=Release \
  -DCMAKE_TOOLCHAIN_FILE="$PWD/cmake/toolchain-mingw-i686.cmake"
step win-build cmake --build "$win" -j "$jobs"
echo "test-windows: vktl32.dll carries $(grep -c ', 1},' "$win/generated/export_table.h" || true) of 176 exports"
case $native in /*) sim="$native/vktl-sim" ;; *) sim="$PWD/$native/vktl-sim" ;; esac
case $win in /*) ;; *) win="$PWD/$win" ;; esac

export WINEPREFIX="$work/prefix" WINEARCH=win32 WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml="

# One persistent server for the whole run, so the prefix's services start once.
mkdir -p "$WINEPREFIX"
wine_started=1
wineserver -p </dev/null >>"$work/wine.log" 2>&1
echo "test-windows: making a Wine prefix"
wineboot -i </dev/null >>"$work/wine.log" 2>&1

# start_sim PORT ARGS...: a simulated reader on COM<PORT>.
declare -A ports
start_sim() {
  local port=$1 out="$work/sim-com$1.out"
  shift
  "$sim" --quiet "$@" </dev/null >"$out" 2>&1 &
  sim_pids+=($!)
  for _ in $(seq 200); do
    [ -s "$out" ] && break
    sleep 0.02
  done
  local path
  path=$(head -n 1 "$out")
  if [ "${path:0:5}" != /dev/ ]; then
    echo "test-windows: vktl-sim for COM$port did not start: $path" >&2
    exit 1
  fi
  ports[$port]=$path
}

# The layout the Windows tests expect (tests/win32/test_dll.cpp).
start_sim 3 --status "VKR reader on COM3"
start_sim 12 --status "VKR reader on COM12"
start_sim 5 --no-marker
start_sim 6 --status "VKTL-200 terminal, no maker tag"
start_sim 7 --status "VKR $(printf 'long status text %.0s' $(seq 8))"

# Wine maps COMn through dosdevices/comN. The same mapping goes into Wine's
# own port list, so that its device manager neither replaces these links nor
# hands a free number (COM4 must stay unusable) to a serial port of this
# machine when the prefix's services start again.
rm -f "$WINEPREFIX"/dosdevices/com*
reg="$work/setup.reg"
{
  printf 'REGEDIT4\n\n[HKEY_LOCAL_MACHINE\\Software\\Wine\\Ports]\n'
  for port in "${!ports[@]}"; do
    printf '"COM%s"="%s"\n' "$port" "${ports[$port]}"
    ln -sfn "${ports[$port]}" "$WINEPREFIX/dosdevices/com$port"
  done
  printf '"COM4"="%s"\n' "$work/no-such-port"
  printf '\n[HKEY_CURRENT_USER\\Software\\Wine\\AppDefaults\\vktl32_test_9x.exe]\n"Version"="win98"\n'
} >"$reg"
wine regedit /S "$reg" </dev/null >>"$work/wine.log" 2>&1

mkdir "$work/bin"
cp "$win/vktl32.dll" "$work/bin/"
cp "$win/vktl32_test.exe" "$work/bin/vktl32_test.exe"
cp "$win/vktl32_test.exe" "$work/bin/vktl32_test_9x.exe"

passed=0
failed=0
run() {
  local exe=$1 mode=$2 log="$work/$2.log" rc=0
  (cd "$work/bin" && timeout 120 wine "$exe" "$mode") </dev/null >"$log" 2>&1 || rc=$?
  grep -v '^[0-9a-f]*:fixme:' "$log" | sed 's/\r$//' | grep -E '^FAIL' || true
  local line p f
  line=$(sed 's/\r$//' "$log" | grep -E "^$mode: [0-9]+ passed, [0-9]+ failed$" | tail -n 1 || true)
  if [ -z "$line" ]; then
    echo "test-windows: $mode did not finish (exit $rc):"
    tail -n 20 "$log"
    failed=$((failed + 1))
    return
  fi
  p=$(echo "$line" | sed -E 's/.*: ([0-9]+) passed.*/\1/')
  f=$(echo "$line" | sed -E 's/.* ([0-9]+) failed$/\1/')
  echo "test-windows: $line"
  passed=$((passed + p))
  failed=$((failed + f))
  if [ "$rc" != 0 ] && [ "$f" = 0 ]; then failed=$((failed + 1)); fi
}

run vktl32_test.exe exports
run vktl32_test.exe open
run vktl32_test_9x.exe open9x

# The zip as a Windows developer unpacks it: both import libraries import
# every export by its undecorated name, and the status example linked
# against each finds the reader on COM3 through the registry.
echo "test-windows: the zip"
step zip cmake --build "$win" -j "$jobs" --target vktl32_zip
mkdir "$work/zip" "$work/zipbin"
(cd "$work/zip" && unzip -q "$win"/vktl32-*-win32.zip)
sdk=$(echo "$work"/zip/vktl32-*-win32)
zip_check() {
  local what=$1
  shift
  if "$@" >"$work/zip-check.log" 2>&1; then
    passed=$((passed + 1))
  else
    echo "test-windows: FAIL zip: $what"
    tail -n 20 "$work/zip-check.log"
    failed=$((failed + 1))
  fi
}
# status_on_com3 EXE: runs it; it must show the status text of COM3's reader.
status_on_com3() {
  (cd "$work/zipbin" && timeout 60 wine "$1" </dev/null 2>&1) | tr -d '\r' >"$work/$1.out" || true
  grep -x 'status   VKR reader on COM3' "$work/$1.out" >/dev/null || { cat "$work/$1.out"; return 1; }
}
for f in bin/vktl32.dll include/vktl32.h lib/vktl32.def lib/libvktl32.dll.a lib/vktl32.lib LICENSE.txt examples/status.c; do
  zip_check "holds $f" test -f "$sdk/$f"
done
printf 'REGEDIT4\n\n[HKEY_LOCAL_MACHINE\\SYSTEM\\CurrentControlSet\\Enum\\USB\\Vid_058f&Pid_9720\\zip0]\n"FriendlyName"="USB-Serial Port (COM3)"\n' \
  >"$work/zip.reg"
wine regedit /S "$work/zip.reg" </dev/null >>"$work/wine.log" 2>&1
cp "$sdk/bin/vktl32.dll" "$work/zipbin/"
for lib in libvktl32.dll.a vktl32.lib; do
  zip_check "$lib imports" /usr/bin/python3 tests/packaging/check_import_lib.py "$sdk/lib/$lib" "$sdk/lib/vktl32.def" \
    exports/exports.txt
  exe=status-${lib%%.*}.exe
  zip_check "status.c linked against $lib" i686-w64-mingw32-gcc -std=c99 -Wall -Wextra -Werror -I"$sdk/include" \
    -o "$work/zipbin/$exe" "$sdk/examples/status.c" "$sdk/lib/$lib"
  zip_check "$exe on COM3" status_on_com3 "$exe"
done

echo "test-windows: $passed passed, $failed failed"
[ "$failed" = 0 ]
