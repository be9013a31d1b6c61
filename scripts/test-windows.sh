#!/usr/bin/env bash
# Cross-builds the 32- and 64-bit vktl32.dll, vktl.exe and the Windows test
# program with mingw-w64, then runs the tests under Wine, each width in a
# prefix of its own (win32; win64 with wine64), with COM ports mapped to
# simulated readers on ptys:
#   - the DLL's export table, version resource and Open_USB (vktl32_test);
#   - the zip's contents; a C program linked against each import library by
#     each linker (MinGW's ld; lld-link with /SAFESEH for 32-bit), run;
#   - vktl.exe against a simulated reader, its output and trace compared
#     with the Linux vktl's on the same reader, and list/doctor over the
#     registry.
# Stops the wineservers and the simulators at the end, whatever happened.
# Exits non-zero on any failure.
#
#   VKTL_BUILD      native build folder (for vktl-sim and vktl), default build
#   VKTL_WIN_BUILD  Windows build folder, default build-win32 (64-bit in x64/)
#   VKTL_NO_WINDOWS=1 skips everything
set -euo pipefail
cd "$(dirname "$0")/.."

if [ "${VKTL_NO_WINDOWS:-0}" = 1 ]; then
  echo "test-windows: skipped (VKTL_NO_WINDOWS=1)"
  exit 0
fi
# The zip holds both widths: both compilers are needed to make it.
for tool in wine wineboot wineserver i686-w64-mingw32-g++ x86_64-w64-mingw32-g++ llvm-dlltool unzip; do
  if ! command -v "$tool" >/dev/null; then
    echo "test-windows: $tool not found (scripts/install-deps.sh installs it)" >&2
    exit 1
  fi
done
# The 64-bit runs need Wine's 64-bit loader; lld-link and clang-cl the
# MSVC-style links. Each is skipped, saying so, without them.
wine64=""
for w in wine64 /usr/lib/wine/wine64 /usr/lib64/wine/wine64; do
  if command -v "$w" >/dev/null; then wine64=$(command -v "$w"); break; fi
done
have64=1
if [ -z "$wine64" ]; then
  have64=0
  echo "test-windows: no wine64: the 64-bit runs are skipped (scripts/install-deps.sh installs it)"
fi
clang_cl=$(command -v clang-cl || command -v clang-cl-16 || command -v clang-cl-15 || command -v clang-cl-14 || true)
lld_link=$(command -v lld-link || true)
if [ -z "$clang_cl" ] || [ -z "$lld_link" ]; then
  echo "test-windows: no clang-cl or lld-link: the MSVC-style links are skipped (scripts/install-deps.sh installs clang and lld)"
fi

native=${VKTL_BUILD:-build}
win=${VKTL_WIN_BUILD:-build-win32}
jobs=$(nproc)

work=$(mktemp -d "${TMPDIR:-/tmp}/vktl-wine.XXXXXX")
sim_pids=()
prefixes=()
cleanup() {
  for p in "${prefixes[@]}"; do WINEPREFIX=$p wineserver -k >/dev/null 2>&1 || true; done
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

echo "test-windows: building vktl-sim, vktl and the DLLs"
step native-configure cmake -S . -B "$native" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo
step native-build cmake --build "$native" -j "$jobs" --target vktl-sim vktl
step win-configure cmake -S . -B "$win" -G Ninja -DCMAKE_BUILD_TYPE=Release \
  -DCMAKE_TOOLCHAIN_FILE="$PWD/cmake/toolchain-mingw-i686.cmake"
step win-build cmake --build "$win" -j "$jobs"
echo "test-windows: vktl32.dll carries $(grep -c ', 1},' "$win/generated/export_table.h" || true) of 176 exports"
case $native in /*) ;; *) native="$PWD/$native" ;; esac
case $win in /*) ;; *) win="$PWD/$win" ;; esac
sim="$native/vktl-sim"
export WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml="

passed=0
failed=0
pass() { passed=$((passed + 1)); }
fail() {
  echo "test-windows: FAIL $1"
  [ -z "${2:-}" ] || head -n 30 "$2"
  failed=$((failed + 1))
}
# check WHAT COMMAND...: one check, its output shown when it fails.
check() {
  local what=$1
  shift
  if "$@" >"$work/check.log" 2>&1; then pass; else fail "$what" "$work/check.log"; fi
}

# ---- the two widths share one export list --------------------------------------
check "the 64-bit export table is the 32-bit one" cmp "$win/generated/export_table.h" "$win/x64/generated/export_table.h"
check "the 64-bit .def has the 32-bit names at the same ordinals" \
  diff <(sed -E 's/@[0-9]+ @/ @/' "$win/vktl32.def") "$win/x64/vktl32.def"

# ---- the zip ------------------------------------------------------------------
echo "test-windows: the zip"
step zip cmake --build "$win" -j "$jobs" --target vktl32_zip
mkdir "$work/zip"
(cd "$work/zip" && unzip -q "$win"/vktl32-*-win32.zip)
sdk=$(echo "$work"/zip/vktl32-*-win32)
check "the zip's contents" /usr/bin/python3 tests/win32/check_zip.py "$win"/vktl32-*-win32.zip
for f in bin/vktl32.dll include/vktl32.h lib/vktl32.def lib/libvktl32.dll.a lib/vktl32.lib LICENSE.txt examples/status.c; do
  check "zip holds $f" test -f "$sdk/$f"
done

# ---- a prefix with its simulated readers ----------------------------------------

# start_sim PORT ARGS...: a simulated reader for COM<PORT> of this prefix.
declare -A ports
start_sim() {
  local port=$1 out="$work/sim-$arch-com$1.out"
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

# prefix ARCH (win32|win64): a fresh prefix, its server and its readers.
prefix() {
  arch=$1
  ports=()
  export WINEARCH=$arch WINEPREFIX="$work/prefix-$arch"
  mkdir -p "$WINEPREFIX"
  prefixes+=("$WINEPREFIX")
  # One persistent server for the prefix, so its services start once.
  wineserver -p </dev/null >>"$work/wine.log" 2>&1
  echo "test-windows: making a $arch Wine prefix"
  wineboot -i </dev/null >>"$work/wine.log" 2>&1

  # The layout the Windows tests expect (tests/win32/test_dll.cpp); COM8 a
  # reader with its full test field for vktl.exe.
  start_sim 3 --status "VKR reader on COM3"
  start_sim 12 --status "VKR reader on COM12"
  start_sim 5 --no-marker
  start_sim 6 --status "VKTL-200 terminal, no maker tag"
  start_sim 7 --status "VKR $(printf 'long status text %.0s' $(seq 8))"
  start_sim 8

  # Wine maps COMn through dosdevices/comN. The same mapping goes into Wine's
  # own port list, so that its device manager neither replaces these links nor
  # hands a free number (COM4 must stay unusable) to a serial port of this
  # machine when the prefix's services start again.
  rm -f "$WINEPREFIX"/dosdevices/com*
  local reg="$work/setup-$arch.reg"
  {
    printf 'REGEDIT4\n\n[HKEY_LOCAL_MACHINE\\Software\\Wine\\Ports]\n'
    for port in "${!ports[@]}"; do
      printf '"COM%s"="%s"\n' "$port" "${ports[$port]}"
      ln -sfn "${ports[$port]}" "$WINEPREFIX/dosdevices/com$port"
    done
    printf '"COM4"="%s"\n' "$work/no-such-port"
    # The serial driver's list of its ports, which vktl list reads.
    printf '\n[HKEY_LOCAL_MACHINE\\HARDWARE\\DEVICEMAP\\SERIALCOMM]\n'
    for port in "${!ports[@]}"; do printf '"\\\\Device\\\\Simulated%s"="COM%s"\n' "$port" "$port"; done
    printf '\n[HKEY_CURRENT_USER\\Software\\Wine\\AppDefaults\\vktl32_test_9x.exe]\n"Version"="win98"\n'
  } >"$reg"
  wine regedit /S "$reg" </dev/null >>"$work/wine.log" 2>&1
}

# registry TEXT: merges REGEDIT4 lines into the prefix's registry.
registry() {
  printf 'REGEDIT4\n\n%s\n' "$1" >"$work/merge.reg"
  wine regedit /S "$work/merge.reg" </dev/null >>"$work/wine.log" 2>&1
}
bridge_key='HKEY_LOCAL_MACHINE\SYSTEM\CurrentControlSet\Enum\USB\Vid_058f&Pid_9720'
# bridge INSTANCE-LINES...: the bridge's key with exactly these instances.
bridge() {
  registry "[-$bridge_key]"
  local lines="" i=0
  for name in "$@"; do
    lines+="[$bridge_key\\inst$i]"$'\n'"\"FriendlyName\"=\"$name\""$'\n\n'
    i=$((i + 1))
  done
  registry "$lines"
}

# ---- vktl32_test -------------------------------------------------------------------

run() {
  local dir=$1 exe=$2 mode=$3 log="$work/$arch-$3.log" rc=0
  (cd "$dir" && timeout 120 wine "$exe" "$mode") </dev/null >"$log" 2>&1 || rc=$?
  grep -v '^[0-9a-f]*:fixme:' "$log" | sed 's/\r$//' | grep -E '^FAIL' || true
  local line p f
  line=$(sed 's/\r$//' "$log" | grep -E "^$mode: [0-9]+ passed, [0-9]+ failed$" | tail -n 1 || true)
  if [ -z "$line" ]; then
    echo "test-windows: $arch $mode did not finish (exit $rc):"
    tail -n 20 "$log"
    failed=$((failed + 1))
    return
  fi
  p=$(echo "$line" | sed -E 's/.*: ([0-9]+) passed.*/\1/')
  f=$(echo "$line" | sed -E 's/.* ([0-9]+) failed$/\1/')
  echo "test-windows: $arch $line"
  passed=$((passed + p))
  failed=$((failed + f))
  if [ "$rc" != 0 ] && [ "$f" = 0 ]; then failed=$((failed + 1)); fi
}

dll_tests() {
  local build=$1 bin="$work/bin-$arch"
  mkdir "$bin"
  cp "$build/vktl32.dll" "$build/vktl32_test.exe" "$bin/"
  run "$bin" vktl32_test.exe exports
  run "$bin" vktl32_test.exe open
  if [ "$arch" = win32 ]; then
    # The 9x family was 32-bit only.
    cp "$build/vktl32_test.exe" "$bin/vktl32_test_9x.exe"
    run "$bin" vktl32_test_9x.exe open9x
  fi
}

# ---- import libraries and linkers ----------------------------------------------------

# status_on_com3 DIR EXE: runs it; it must show the status text of COM3's reader.
status_on_com3() {
  (cd "$1" && timeout 60 wine "$2" </dev/null 2>&1) | tr -d '\r' >"$work/$2.out" || true
  grep -x 'status   VKR reader on COM3' "$work/$2.out" >/dev/null || { cat "$work/$2.out"; return 1; }
}

# link_tests MINGW-PREFIX LIB-DIR DLL-DIR MACHINE: every import library of the
# width, checked, and linked into a C program by every linker; each program
# finds the reader on COM3 through the registry.
link_tests() {
  local mingw=$1 libs=$2 dlls=$3 machine=$4 out="$work/link-$arch"
  mkdir "$out"
  cp "$dlls/vktl32.dll" "$out/"
  bridge "USB-Serial Port (COM3)"
  local k32_names=(GetStdHandle WriteFile ExitProcess) k32_sizes=(4 20 4) target=x86_64-pc-windows-msvc safeseh=""
  if [ "$machine" = i386 ]; then target=i686-pc-windows-msvc safeseh=/safeseh; fi
  # lld-link gets kernel32's three imports from a library of the same kind.
  {
    printf 'LIBRARY kernel32.dll\nEXPORTS\n'
    for i in 0 1 2; do
      if [ "$machine" = i386 ]; then printf '%s@%s\n' "${k32_names[$i]}" "${k32_sizes[$i]}"; else printf '%s\n' "${k32_names[$i]}"; fi
    done
  } >"$out/kernel32.def"
  local m=i386
  [ "$machine" = i386 ] || m=i386:x86-64
  llvm-dlltool -m "$m" -k -d "$out/kernel32.def" -l "$out/kernel32.lib"
  if [ -n "$clang_cl" ] && [ -n "$lld_link" ]; then
    check "$arch: link_check.c compiles with clang-cl" "$clang_cl" --target=$target /nologo /c /O1 /GS- /Zl /X \
      -DVKTL_NO_RUNTIME -Iinclude "/Fo$out/link_check.obj" -- tests/win32/link_check.c
  fi
  for lib in vktl32.lib libvktl32.dll.a; do
    check "$arch: $lib imports every export" /usr/bin/python3 tests/packaging/check_import_lib.py "$libs/$lib" \
      "$libs/vktl32.def" exports/exports.txt "$machine"
    local exe=link-mingw-${lib%%.*}.exe
    check "$arch: link_check.c linked against $lib by MinGW's ld" "$mingw-gcc" -std=c99 -Wall -Wextra -Werror \
      -Iinclude -o "$out/$exe" tests/win32/link_check.c "$libs/$lib"
    check "$arch: $exe on COM3" status_on_com3 "$out" "$exe"
    exe=status-${lib%%.*}.exe
    check "$arch: status.c linked against $lib by MinGW's ld" "$mingw-gcc" -std=c99 -Wall -Wextra -Werror \
      -I"$sdk/include" -o "$out/$exe" "$sdk/examples/status.c" "$libs/$lib"
    check "$arch: $exe on COM3" status_on_com3 "$out" "$exe"
    if [ -n "$clang_cl" ] && [ -n "$lld_link" ]; then
      exe=link-lld-${lib%%.*}.exe
      check "$arch: link_check.obj linked against $lib by lld-link $safeseh" "$lld_link" /nologo $safeseh \
        /entry:entry /subsystem:console /nodefaultlib "/out:$out/$exe" "$out/link_check.obj" "$libs/$lib" \
        "$out/kernel32.lib"
      check "$arch: $exe on COM3" status_on_com3 "$out" "$exe"
    fi
  done
}

# ---- vktl.exe -------------------------------------------------------------------------

# same WHAT ARGS...: vktl.exe --device COM8 ARGS under Wine and the Linux vktl
# on the same reader give the same output, exit code and trace (times and
# the device's name aside). Files named in ARGS are relative: the Linux vktl
# works in $work/native-ARCH, vktl.exe in its own folder.
same() {
  local what=$1
  shift
  local d="$work/same-$arch" rc_n=0 rc_w=0
  mkdir -p "$d" "$work/native-$arch"
  rm -f "$d"/*
  (cd "$work/native-$arch" && "$native/vktl" --device "${ports[8]}" --trace "$d/native.trace" "$@") \
    >"$d/native.out" 2>"$d/native.err" || rc_n=$?
  (cd "$vktl_dir" && timeout 60 wine vktl.exe --device COM8 --trace 'C:\trace.txt' "$@") </dev/null \
    >"$d/wine.out" 2>"$d/wine.err" || rc_w=$?
  cp "$WINEPREFIX/drive_c/trace.txt" "$d/wine.trace" 2>/dev/null || true
  rm -f "$WINEPREFIX/drive_c/trace.txt"
  sed -i 's/\r$//' "$d/wine.out" "$d/wine.err"
  sed -i "s|${ports[8]}|COM8|g" "$d/native.out" "$d/native.err"
  local ok=1
  [ "$rc_n" = "$rc_w" ] || { echo "exit codes: Linux $rc_n, Windows $rc_w"; ok=0; }
  diff "$d/native.out" "$d/wine.out" || ok=0
  diff "$d/native.err" "$d/wine.err" || ok=0
  # Time and handle aside: the port layers number their handles each their way.
  diff <(cut -d' ' -f3- "$d/native.trace") <(cut -d' ' -f3- "$d/wine.trace" | tr -d '\r') || ok=0
  [ -s "$d/wine.trace" ] || { echo "no trace written"; ok=0; }
  [ "$ok" = 1 ]
}

# vktl ARGS...: vktl.exe under Wine in its folder; output in $work/vktl.out,
# the exit code in $vrc.
vktl() {
  vrc=0
  (cd "$vktl_dir" && timeout 60 wine vktl.exe "$@") </dev/null >"$work/vktl.out" 2>&1 || vrc=$?
  sed -i 's/\r$//' "$work/vktl.out"
}
# expect RC PATTERN WHAT ARGS...: vktl.exe exits RC and says PATTERN (grep -E).
expect() {
  local rc=$1 pattern=$2 what=$3
  shift 3
  vktl "$@"
  if [ "$vrc" = "$rc" ] && grep -Eq -- "$pattern" "$work/vktl.out"; then pass; else
    echo "  exit $vrc (expected $rc), output:"
    fail "$arch: vktl.exe $what" "$work/vktl.out"
  fi
}

vktl_tests() {
  vktl_dir=$1
  # What reads the card and what changes it, on the same reader one after
  # the other; each dump taken after a change shows the change.
  check "$arch: vktl.exe --json info" same info --json info
  check "$arch: vktl.exe mf dump" same dump mf dump -o card.mfd
  check "$arch: vktl.exe mf dump writes the image the Linux vktl read" cmp "$vktl_dir/card.mfd" \
    "$work/native-$arch/card.mfd"
  check "$arch: vktl.exe mf write" same write mf write 4 00112233445566778899AABBCCDDEEFF
  check "$arch: vktl.exe mf restore" same restore mf restore card.mfd
  check "$arch: vktl.exe --json mf read after the restore" same read --json mf read 4
  check "$arch: vktl.exe --json apdu" same apdu --json apdu 00A4040007A0000000031010
  check "$arch: vktl.exe --json inventory" same inventory --json inventory
  check "$arch: vktl.exe a refused step" same refusal mf read 4 --key A:010203040506

  # Found through the registry, as Open_USB finds it.
  bridge "USB-Serial Port (COM3)"
  expect 0 '^status +VKR reader on COM3$' "finds COM3's reader through the registry" info
  expect 0 '"port":"COM3".*"reader_bridge":true' "list --json names COM3 as the bridge's port" --json list
  expect 0 '"status":"VKR reader on COM3"' "list --probe asks COM3's reader" --json list --probe
  expect 0 '^COM8 +other, .Device.Simulated8$' "list shows the other ports, without opening them" list
  expect 0 '^COM8 +given with --device, .Device.Simulated8; free, it opens' "list opens the given port" --device COM8 list
  expect 0 'no problem found' "doctor with a working reader" doctor
  # What doctor says about registry entries Open_USB cannot use.
  local -a cases=(
    "USB-Serial Port (COM3)|USB-Serial Port|ends Open_USB's scan"
    "USB-Serial Port (COM4)|does not open"
    "USB-Serial Port (COM5)|fails the reader identity check"
    # Open_USB reads the first 255 characters: "(COM" after them is not seen.
    "$(printf 'x%.0s' $(seq 252))(COM3)|ends Open_USB's scan"
  )
  local c
  for c in "${cases[@]}"; do
    IFS='|' read -r -a parts <<<"$c"
    local pattern=${parts[-1]} names=("${parts[@]:0:${#parts[@]}-1}")
    bridge "${names[@]}"
    expect 1 "problem: .*($pattern)" "doctor on a bridge key of: ${names[*]}" doctor
  done
  registry "[-$bridge_key]"
  expect 1 "problem: no reader's bridge registered" "doctor without the bridge's key" doctor
  expect 4 'no reader found.*|the key is not there' "info without the bridge's key" info
  expect 0 '^status +VKR reader on COM12$' "--device COM12, opened under the device namespace" --device COM12 info
  expect 4 'COM4 could not be opened' "--device COM4, a port that does not open" --device COM4 info
  expect 2 'runs on Linux only' "--sim says where to go instead" --sim info
  expect 4 'from the Linux vktl only' "a reader URL says where it works" --device tcp://localhost:1 info
}

# ---- the runs --------------------------------------------------------------------------

prefix win32
dll_tests "$win"
link_tests i686-w64-mingw32 "$sdk/lib" "$sdk/bin" i386
vktl_tests "$sdk/bin"
wineserver -k >/dev/null 2>&1 || true

if [ "$have64" = 1 ]; then
  prefix win64
  dll_tests "$win/x64"
  link_tests x86_64-w64-mingw32 "$sdk/lib/x64" "$sdk/bin/x64" x86-64
    vktl_tests "$sdk/bin/x64"
  wineserver -k >/dev/null 2>&1 || true
fi

# The .NET sources are tested with Mono on Linux (ctest dotnet_tests); these
# prefixes have no Wine Mono (mscoree is switched off), so not here.
echo "test-windows: $passed passed, $failed failed"
[ "$failed" = 0 ]
