#!/bin/sh
# Builds the Debian package python3-vktl (Architecture: all) into OUTDIR.
#
#   python/build-deb.sh OUTDIR
#
# The package holds the pure-Python module in /usr/lib/python3/dist-packages
# and depends on the runtime library package libvktl32-1. Maintainer: from
# DEBFULLNAME / DEBEMAIL when set. Prints the path of the .deb it wrote.
set -eu

if [ $# -ne 1 ]; then
  echo "usage: $0 OUTDIR" >&2
  exit 2
fi
here=$(cd "$(dirname "$0")" && pwd)
top=$(dirname "$here")
mkdir -p "$1"
out=$(cd "$1" && pwd)

package=python3-vktl
version=$(sed -n 's/^__version__ = "\(.*\)"$/\1/p' "$here/vktl/__init__.py")
[ -n "$version" ] || { echo "$0: no __version__ in vktl/__init__.py" >&2; exit 1; }
maintainer="${DEBFULLNAME:-vktl32 authors} <${DEBEMAIL:-vktl32-authors@example.org}>"
# Reproducible: file dates from the last commit, else from the package's version file.
SOURCE_DATE_EPOCH=${SOURCE_DATE_EPOCH:-$(git -C "$top" log -1 --format=%ct 2>/dev/null || stat -c %Y "$here/vktl/__init__.py")}
export SOURCE_DATE_EPOCH

stage=$(mktemp -d)
trap 'rm -rf "$stage"' EXIT
umask 022
chmod 0755 "$stage"
site="$stage/usr/lib/python3/dist-packages"
doc="$stage/usr/share/doc/$package"
mkdir -p "$stage/DEBIAN" "$site/vktl" "$doc/examples"

install -m 0644 "$here"/vktl/*.py "$here/vktl/py.typed" "$site/vktl/"
# Metadata, so that importlib.metadata and pip see the installed version.
info="$site/vktl-$version.dist-info"
mkdir -p "$info"
cat > "$info/METADATA" <<EOF
Metadata-Version: 2.1
Name: vktl
Version: $version
Summary: Python interface to vktl32, the driver library of VKTL contactless card readers
Requires-Python: >=3.11
EOF
echo debian > "$info/INSTALLER"
chmod 0644 "$info"/*

install -m 0644 "$here/README.md" "$doc/README.md"
install -m 0644 "$here"/examples/*.py "$doc/examples/"
# The copyright file and changelog of the project's other packages.
debian="$top/packaging/debian"
head -n1 "$debian/changelog" | grep -q "^vktl32 ($version) " ||
  { echo "$0: the first entry of packaging/debian/changelog is not version $version" >&2; exit 1; }
gzip -9n -c "$debian/changelog" > "$doc/changelog.gz"
# The license text is what follows LICENSE's copyright line, indented, with
# "." for empty lines.
awk '
  started { gsub(/^[ \t]+|[ \t]+$/, ""); line[n++] = $0; next }
  /^Copyright / { started = 1 }
  END {
    first = 0; while (first < n && line[first] == "") first++
    last = n - 1; while (last >= first && line[last] == "") last--
    for (i = first; i <= last; i++) print (line[i] == "" ? " ." : " " line[i])
  }' "$top/LICENSE" > "$stage/license"
awk -v license="$stage/license" '
  $0 == "@vktl_license@" { while ((getline l < license) > 0) print l; next }
  { print }' "$debian/copyright.in" > "$doc/copyright"
rm "$stage/license"
chmod 0644 "$doc/copyright" "$doc/changelog.gz"

# Byte-compile on install and clean up on removal, as dh_python3 does.
cat > "$stage/DEBIAN/postinst" <<EOF
#!/bin/sh
set -e
if command -v py3compile >/dev/null 2>&1; then
	py3compile -p $package
fi
EOF
cat > "$stage/DEBIAN/prerm" <<EOF
#!/bin/sh
set -e
if command -v py3clean >/dev/null 2>&1; then
	py3clean -p $package
else
	dpkg -L $package | sed -En -e '/^(.*)\/(.+)\.py\$/s,,rm "\1/__pycache__/\2".*,e'
fi
EOF
chmod 0755 "$stage/DEBIAN/postinst" "$stage/DEBIAN/prerm"

size=$(du -sk --exclude=DEBIAN "$stage" | cut -f1)
cat > "$stage/DEBIAN/control" <<EOF
Package: $package
Version: $version
Architecture: all
Maintainer: $maintainer
Installed-Size: $size
Depends: python3:any (>= 3.11~), libvktl32-1 (>= $version)
Section: python
Priority: optional
Description: Python interface to the vktl32 card reader library
 vktl drives VKTL desktop contactless card readers from Python through the
 vktl32 shared library: MIFARE Classic cards (blocks, values, trailers,
 whole-card dump and restore), ISO 14443-4 CPU cards of type A and B, SAM
 and contact slots, ISO 15693 tags, the reader's buzzer, display, clock,
 EEPROM and port, and host DES. vktl.raw gives every export of the library
 with its exact ctypes prototype; vktl.sim starts the simulated reader
 vktl-sim for tests.
EOF

(cd "$stage" && find usr -type f -print0 | LC_ALL=C sort -z | xargs -0 md5sum) > "$stage/DEBIAN/md5sums"
chmod 0644 "$stage/DEBIAN/md5sums"
find "$stage" -exec touch -h -d "@$SOURCE_DATE_EPOCH" {} +
deb="$out/${package}_${version}_all.deb"
dpkg-deb --root-owner-group -Zxz --build "$stage" "$deb" >/dev/null
echo "$deb"
