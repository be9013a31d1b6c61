#!/usr/bin/env bash
# Installs the build tree into a temporary prefix and uses it as an outside
# project would: the files and links are there, the library's SONAME and
# exports are right, the prefix still works after it is moved, and the
# examples and a C++ consumer built from it with pkg-config and with
# find_package run against the installed vktl-sim, with no LD_LIBRARY_PATH.
#
#   install_test.sh BUILD_DIR VERSION LIBDIR VKTL_TESTS_PROGRAM
set -euo pipefail

build=$(cd "$1" && pwd)
version=$2
libdir=$3
unit_tests=$4
source=$(cd "$(dirname "$0")/../.." && pwd)
unset LD_LIBRARY_PATH PKG_CONFIG_PATH CMAKE_PREFIX_PATH

work=$(mktemp -d "${TMPDIR:-/tmp}/vktl-install.XXXXXX")
sim_pid=
cleanup() {
  if [ -n "$sim_pid" ]; then kill "$sim_pid" 2>/dev/null || true; wait "$sim_pid" 2>/dev/null || true; fi
  rm -rf "$work"
}
trap cleanup EXIT

fail() {
  echo "install_test: $*" >&2
  exit 1
}
# quiet LOG COMMAND...: runs a step, shows its output only when it fails.
quiet() {
  local log="$work/$1.log"
  shift
  "$@" >"$log" 2>&1 || { tail -n 30 "$log" >&2; fail "failed: $*"; }
}

prefix=$work/prefix
quiet install cmake --install "$build" --prefix "$prefix"
quiet destdir env DESTDIR="$work/stage" cmake --install "$build" --prefix /opt/vktl32
[ -x "$work/stage/opt/vktl32/bin/vktl" ] || fail "DESTDIR: nothing under DESTDIR/prefix"

# ---- What is installed ---------------------------------------------------------
for f in bin/vktl bin/vktl-sim include/vktl32.h "$libdir/libvktl32.so.$version" "$libdir/pkgconfig/vktl32.pc" \
         "$libdir/cmake/vktl32/vktl32Config.cmake" "$libdir/cmake/vktl32/vktl32ConfigVersion.cmake" \
         "$libdir/cmake/vktl32/vktl32Targets.cmake" share/man/man1/vktl.1.gz share/man/man1/vktl-sim.1.gz \
         share/man/man3/vktl32.3.gz lib/udev/rules.d/60-vktl.rules share/doc/vktl32/LICENSE \
         share/doc/vktl32/README.md share/doc/vktl32/examples/status.c share/doc/vktl32/examples/CMakeLists.txt; do
  [ -f "$prefix/$f" ] || fail "not installed: $f"
done
for link in "libvktl32.so:libvktl32.so.1" "libvktl32.so.1:libvktl32.so.$version"; do
  [ "$(readlink "$prefix/$libdir/${link%%:*}")" = "${link#*:}" ] || fail "$libdir/${link%%:*} is not a link to ${link#*:}"
done
# The shell completions, where each shell looks for them; bash's completes a
# command, an option and a family of cards.
for f in share/bash-completion/completions/vktl share/zsh/vendor-completions/_vktl \
         share/fish/vendor_completions.d/vktl.fish; do
  [ -s "$prefix/$f" ] || fail "not installed: $f"
done
complete_with() {  # WORDS...: what bash offers for the last word
  bash --norc -c 'source "$1"; shift; COMP_WORDS=("$@"); COMP_CWORD=$(($# - 1)); _vktl; echo "${COMPREPLY[*]}"' \
    - "$prefix/share/bash-completion/completions/vktl" "$@"
}
[ "$(complete_with vktl sc)" = scan ] || fail "bash completion of 'vktl sc': '$(complete_with vktl sc)'"
[ "$(complete_with vktl mf dump --ke)" = "--key --keys" ] || fail "bash completion of 'vktl mf dump --ke': '$(complete_with vktl mf dump --ke)'"
[ "$(complete_with vktl watch --family iso)" = iso15693 ] || fail "bash completion of 'vktl watch --family iso': '$(complete_with vktl watch --family iso)'"
[ "$(complete_with vktl --device /dev/null v eas a)" = alarm ] || fail "bash completion after a global option's value"
zsh_file=$prefix/share/zsh/vendor-completions/_vktl
head -1 "$zsh_file" | grep -qx '#compdef vktl' || fail "_vktl does not start with #compdef vktl"
# zsh and fish, where installed: the same words, zsh's before its own matching.
if command -v zsh >/dev/null; then
  got=$(zsh -f -c 'compadd() { shift; print -r -- "$@"; }; compdef() {}; source "$1"; words=(vktl watch --family ""); CURRENT=4; _vktl' - "$zsh_file")
  [ "$got" = "type-a type-b iso15693 icode1 srix4k at88rf020 at080" ] || fail "zsh completion of 'vktl watch --family': '$got'"
else
  echo "install_test: zsh not installed, its completion not tried"
fi
if command -v fish >/dev/null; then
  got=$(fish --no-config -c 'source $argv[1]; complete -C "vktl mf dump --ke"' "$prefix/share/fish/vendor_completions.d/vktl.fish" | tr '\n' ' ')
  [ "$got" = "--key --keys " ] || fail "fish completion of 'vktl mf dump --ke': '$got'"
else
  echo "install_test: fish not installed, its completion not tried"
fi

# Debian's per-package files stay out of a plain install.
[ ! -e "$prefix/share/doc/libvktl32-1" ] || fail "share/doc/libvktl32-1 in a plain install"
for page in man1/vktl.1 man1/vktl-sim.1 man3/vktl32.3; do
  out=$(LC_ALL=C MANPAGER=cat MANWIDTH=80 man -l "$prefix/share/man/$page.gz" 2>&1) || fail "man -l $page: $out"
  [ -n "$out" ] || fail "man -l $page shows nothing"
done

lib=$prefix/$libdir/libvktl32.so.1
grep -q '(SONAME).*\[libvktl32\.so\.1\]' <<<"$(readelf -d "$lib")" || fail "SONAME of the installed library is not libvktl32.so.1"
if grep -Eq '\((RPATH|RUNPATH)\)' <<<"$(readelf -d "$lib")"; then fail "the installed library carries a search path"; fi
grep -q '(NEEDED).*\[libvktl32\.so\.1\]' <<<"$(readelf -d "$prefix/bin/vktl")" || fail "vktl does not need libvktl32.so.1"
# The installed library exports exactly what the header declares (the listed
# exports and the documented Linux-only extras), and every listed export.
nm -D --defined-only "$lib" | awk '{print $3}' | sort >"$work/exported"
sed -n 's/^VKTL_API[^(]*VKTL_CALL \([A-Za-z_0-9]*\)(.*/\1/p' "$source/include/vktl32.h" | sort >"$work/declared"
diff "$work/declared" "$work/exported" >"$work/exports.diff" ||
  fail "exported (>) and declared (<) functions differ: $(tr '\n' ' ' <"$work/exports.diff")"
awk '!/^#/ && NF == 3 {print $2}' "$source/exports/exports.txt" | sort | comm -23 - "$work/exported" >"$work/missing"
[ ! -s "$work/missing" ] || fail "listed exports missing: $(tr '\n' ' ' <"$work/missing")"
# The export test of the unit tests, on the installed file.
VKTL_SHARED_LIBRARY=$lib quiet exports "$unit_tests" --gtest_filter='SharedLibrary.*'
grep -Eq '^\[  PASSED  \] [1-9][0-9]* tests?\.' "$work/exports.log" || fail "the export test did not run on $lib"
if grep -q '^\[  SKIPPED \]' "$work/exports.log"; then fail "the export test skipped on $lib: $(cat "$work/exports.log")"; fi

# Nothing installed points back into the source or build tree.
if grep -rlF -e "$build" -e "$source" "$prefix" --include='*.pc' --include='*.cmake'; then
  fail "installed files name the build or source tree"
fi

# ---- A moved prefix, used from outside ----------------------------------------
mv "$prefix" "$work/moved"
prefix=$work/moved
export PKG_CONFIG_PATH=$prefix/$libdir/pkgconfig
[ "$(pkg-config --modversion vktl32)" = "$version" ] || fail "pkg-config --modversion is not $version"
pc_libdir=$(cd "$(pkg-config --variable=libdir vktl32)" && pwd)
[ "$pc_libdir" = "$(cd "$prefix/$libdir" && pwd)" ] || fail "pkg-config libdir $pc_libdir is not the moved prefix's"
unset PKG_CONFIG_PATH

cp -r "$prefix/share/doc/vktl32/examples" "$work/pc"
cp -r "$prefix/share/doc/vktl32/examples" "$work/cm"
strict="-std=c99 -pedantic -Wall -Wextra -Werror"
quiet pkg-config-build env PKG_CONFIG_PATH="$prefix/$libdir/pkgconfig" \
  make -C "$work/pc" -j4 CFLAGS="$strict" LDFLAGS="-Wl,-rpath,$pc_libdir"
quiet find-package-configure cmake -S "$work/cm" -B "$work/cm/build" -G Ninja -DCMAKE_PREFIX_PATH="$prefix" \
  -DCMAKE_C_FLAGS="$strict"
quiet find-package-build cmake --build "$work/cm/build" -j4
# A C++ project of its own, both ways too.
cp -r "$source/tests/packaging/consumer" "$work/cxx-pc"
cp -r "$source/tests/packaging/consumer" "$work/cxx-cm"
quiet cxx-pkg-config-build env PKG_CONFIG_PATH="$prefix/$libdir/pkgconfig" \
  make -C "$work/cxx-pc" CXXFLAGS="-pedantic -Wall -Wextra -Werror" LDFLAGS="-Wl,-rpath,$pc_libdir"
quiet cxx-find-package-configure cmake -S "$work/cxx-cm" -B "$work/cxx-cm/build" -G Ninja \
  -DCMAKE_PREFIX_PATH="$prefix" -DCMAKE_CXX_FLAGS="-pedantic -Wall -Wextra -Werror"
quiet cxx-find-package-build cmake --build "$work/cxx-cm/build"

# The package's version file turns away a consumer that wants another major.
mkdir "$work/v2"
printf 'cmake_minimum_required(VERSION 3.16)\nproject(v2 LANGUAGES C)\nfind_package(vktl32 2 REQUIRED)\n' \
  >"$work/v2/CMakeLists.txt"
if cmake -S "$work/v2" -B "$work/v2/build" -DCMAKE_PREFIX_PATH="$prefix" >"$work/v2.log" 2>&1; then
  fail "find_package(vktl32 2) accepted version $version"
fi
grep -q "$version" "$work/v2.log" || fail "find_package(vktl32 2) failed without naming the version found"

# ---- Against the installed simulator ------------------------------------------
mkfifo "$work/sim.out"
"$prefix/bin/vktl-sim" --quiet >"$work/sim.out" &
sim_pid=$!
read -r device <"$work/sim.out"
[ "${device:0:5}" = /dev/ ] || fail "vktl-sim printed '$device'"

data=00112233445566778899AABBCCDDEEFF
out=$("$prefix/bin/vktl" --device "$device" mf write 4 "$data" 2>&1) || fail "installed vktl: $out"
for dir in "$work/pc" "$work/cm/build"; do
  libs=$(ldd "$dir/status")
  grep -q "libvktl32.so.1 => $prefix/" <<<"$libs" || fail "$dir/status does not load the prefix's library: $libs"
  out=$("$dir/status" -d "$device" 2>&1) || fail "$dir/status: $out"
  grep -q '^status   VKR ' <<<"$out" || fail "$dir/status printed: $out"
  out=$("$dir/read_block" -d "$device" 4 2>&1) || fail "$dir/read_block: $out"
  grep -q "block 4: $data\$" <<<"$out" || fail "$dir/read_block printed: $out"
  out=$("$dir/apdu" -d "$device" 2>&1) || fail "$dir/apdu: $out"
  grep -q '^status   9000$' <<<"$out" || fail "$dir/apdu printed: $out"
done
for program in "$work/cxx-pc/consumer" "$work/cxx-cm/build/consumer"; do
  out=$("$program" "$device" 2>&1) || fail "$program: $out"
  grep -q '^consumer: VKR ' <<<"$out" || fail "$program printed: $out"
done
echo "install_test: installed, moved, built with pkg-config and find_package, run against vktl-sim"
