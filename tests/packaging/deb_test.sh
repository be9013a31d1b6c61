#!/usr/bin/env bash
# Makes the Debian packages from the build tree (what `make package` does)
# into a temporary folder and checks them: each package's files against
# deb_contents.txt, the control fields and dependencies, the shlibs and
# trigger of the library package; then the packages unpacked together build
# an example with pkg-config and run it and the tools against vktl-sim; and
# lintian reports no error.
#
#   deb_test.sh BUILD_DIR VERSION LIBDIR CONTENTS_TABLE [CONFIG]
set -euo pipefail

build=$(cd "$1" && pwd)
version=$2
libdir=usr/$3
table=$4
config=${5:-noconfig}  # the build type, as the CMake package's file names carry it
unset LD_LIBRARY_PATH PKG_CONFIG_PATH

for tool in cpack dpkg-deb dpkg-shlibdeps lintian; do
  if ! command -v "$tool" >/dev/null; then
    echo "deb_test: skipped: $tool not found (scripts/install-deps.sh installs it)"
    exit 77
  fi
done

work=$(mktemp -d "${TMPDIR:-/tmp}/vktl-deb.XXXXXX")
sim_pid=
cleanup() {
  if [ -n "$sim_pid" ]; then kill "$sim_pid" 2>/dev/null || true; wait "$sim_pid" 2>/dev/null || true; fi
  rm -rf "$work"
}
trap cleanup EXIT
fail() {
  echo "deb_test: $*" >&2
  exit 1
}

(cd "$build" && cpack -G DEB -B "$work/out") >"$work/cpack.log" 2>&1 || { cat "$work/cpack.log" >&2; fail "cpack failed"; }
debs=("$work"/out/*.deb)
[ -e "${debs[0]}" ] || fail "cpack made no .deb"

# ---- Files: the table both ways -------------------------------------------------
sed -e '/^#/d' -e '/^$/d' -e "s|@LIBDIR@|$libdir|g" -e "s|@VERSION@|$version|g" -e "s|@CONFIG@|$config|g" "$table" |
  sort >"$work/expected"
: >"$work/actual"
for deb in "${debs[@]}"; do
  pkg=$(dpkg-deb -f "$deb" Package)
  # Folders left out; owner root for everything.
  dpkg-deb -c "$deb" | awk -v pkg="$pkg" -v out="$work/owners" '
    { if ($2 != "root/root") print pkg, $6 >> out }
    $1 ~ /^d/ { next }
    { path = $6; sub(/^\.\//, "", path); line = pkg " " path
      if ($1 ~ /^l/) line = line " -> " $8
      # The API reference is one line: its many pages are the generator'"'"'s.
      if (path ~ /\/doc\/[^\/]+\/html\//) { sub(/\/html\/.*/, "/html/", line); if (line in seen) next; seen[line] = 1 }
      print line }' >>"$work/actual"
done
sort -o "$work/actual" "$work/actual"
[ ! -s "$work/owners" ] || fail "not owned by root: $(cat "$work/owners")"
if ! diff "$work/expected" "$work/actual" >"$work/files.diff"; then
  cat "$work/files.diff" >&2
  fail "package contents (>) differ from $table (<)"
fi

# ---- Control fields and dependencies ---------------------------------------------
arch=$(dpkg --print-architecture)
field() { dpkg-deb -f "$work/out/${1}_${version}_${arch}.deb" "$2"; }
# package field pattern (an extended regular expression the field must match)
expect_fields=(
  "libvktl32-1 Section ^libs$"
  "libvktl32-1 Depends (^|, )libc6 \(>= [0-9.]+\)"
  "libvktl32-1 Depends (^|, )libstdc\+\+6 \(>= [0-9.]+\)"
  "libvktl32-dev Section ^libdevel$"
  "libvktl32-dev Depends (^|, )libvktl32-1 \(= $version\)(,|$)"
  "vktl-tools Section ^utils$"
  "vktl-tools Depends (^|, )libvktl32-1 \(= $version\)(,|$)"
  "vktl-tools Depends (^|, )libc6 \(>= [0-9.]+\)"
  "vktl-tools Depends (^|, )libstdc\+\+6 \(>= [0-9.]+\)"
)
for deb in "${debs[@]}"; do
  pkg=$(dpkg-deb -f "$deb" Package)
  expect_fields+=("$pkg Version ^$version$" "$pkg Architecture ^$arch$" "$pkg Source ^vktl32$"
                  "$pkg Maintainer ^[^<>]+ <[^<>@]+@[^<>@]+>$" "$pkg Description ^[a-z].{9,78}$")
done
for e in "${expect_fields[@]}"; do
  read -r pkg name pattern <<<"$e"
  value=$(field "$pkg" "$name" | head -n 1)
  grep -Eq -- "$pattern" <<<"$value" || fail "$pkg: $name is '$value', expected /$pattern/"
done
ctrl="$work/ctrl"
dpkg-deb -e "$work/out/libvktl32-1_${version}_${arch}.deb" "$ctrl"
[ "$(cat "$ctrl/shlibs")" = "libvktl32 1 libvktl32-1 (>= $version)" ] || fail "libvktl32-1 shlibs: $(cat "$ctrl/shlibs")"
grep -qx 'activate-noawait ldconfig' "$ctrl/triggers" || fail "libvktl32-1 does not trigger ldconfig"
for script in "$ctrl/postinst" "$ctrl/postrm"; do
  sh -n "$script" || fail "$(basename "$script") is not valid sh"
  if grep -q ldconfig <<<"$(grep -v "^#" "$script")"; then fail "$(basename "$script") runs ldconfig, which the trigger does"; fi
done

# ---- Unpacked together, they work -------------------------------------------------
root=$work/root
for deb in "${debs[@]}"; do dpkg-deb -x "$deb" "$root"; done
[ -f "$(readlink -f "$root/$libdir/libvktl32.so")" ] || fail "libvktl32.so does not lead to the library"
grep -q '(SONAME).*\[libvktl32\.so\.1\]' <<<"$(readelf -d "$root/$libdir/libvktl32.so.1")" || fail "packaged SONAME"
cp -r "$root/usr/share/doc/libvktl32-dev/examples" "$work/examples"
PKG_CONFIG_PATH="$root/$libdir/pkgconfig" make -C "$work/examples" status CFLAGS="-Wall -Wextra -Werror" \
  >"$work/make.log" 2>&1 || { cat "$work/make.log" >&2; fail "the packaged example does not build"; }

mkfifo "$work/sim.out"
"$root/usr/bin/vktl-sim" --quiet >"$work/sim.out" &
sim_pid=$!
read -r device <"$work/sim.out"
[ "${device:0:5}" = /dev/ ] || fail "packaged vktl-sim printed '$device'"
out=$(LD_LIBRARY_PATH=$root/$libdir "$work/examples/status" -d "$device" 2>&1) || fail "status: $out"
grep -q '^status   VKR ' <<<"$out" || fail "status printed: $out"
grep -q "libvktl32.so.1 => $root/" <<<"$(ldd "$root/usr/bin/vktl")" || fail "packaged vktl does not find the packaged library"
out=$("$root/usr/bin/vktl" --device "$device" info 2>&1) || fail "packaged vktl: $out"
grep -q '^status  VKR ' <<<"$out" || fail "packaged vktl info printed: $out"

# ---- lintian ------------------------------------------------------------------------
if ! lintian --fail-on error --no-tag-display-limit "${debs[@]}" >"$work/lintian.log" 2>&1; then
  grep -v '^running with root privileges' "$work/lintian.log" >&2
  fail "lintian reports errors"
fi
grep -E '^[EW]: ' "$work/lintian.log" || true
echo "deb_test: ${#debs[@]} packages: contents, fields, shlibs, a build and a run from them, lintian"
