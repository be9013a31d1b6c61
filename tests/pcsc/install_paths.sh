#!/bin/sh
# Where `make install PREFIX=...` puts the PC/SC driver, its reader.conf.d
# template and the Wireshark dissector, staged under DESTDIR:
#   the bundle pcscd's hotplug reads, under the prefix;
#   the template naming the driver under the prefix given at install time,
#   in PREFIX/etc, or in /etc for PREFIX=/usr;
#   the dissector in the Lua plugin folder tshark lists (for /usr).
#   install_paths.sh BUILD_DIR
set -eu
build=$1
stage=$(mktemp -d /tmp/vktl-install-paths.XXXXXX)
trap 'rm -rf "$stage"' EXIT
fail() { echo "FAIL: $*" >&2; exit 1; }

install_to() {  # PREFIX DESTDIR COMPONENT...
  prefix=$1 dest=$2
  shift 2
  for c in "$@"; do
    DESTDIR=$dest cmake --install "$build" --prefix "$prefix" --component "$c" >/dev/null
  done
}
libpath() { sed -n 's/^#LIBPATH *//p' "$1"; }
bundle=lib/pcsc/drivers/ifd-vktl.bundle/Contents

# The bundle in the build tree, as pcscd would read it.
[ -f "$build/pcsc/ifd-vktl.bundle/Contents/Linux/libifd_vktl.so" ] || fail "no driver in the build's bundle"
for want in '<string>0x058F</string>' '<string>0x9720</string>' '<string>libifd_vktl.so</string>' \
            '<key>ifdFriendlyName</key>' '<key>ifdCapabilities</key>' '<key>VKTLOptions</key>'; do
  grep -qF "$want" "$build/pcsc/ifd-vktl.bundle/Contents/Info.plist" || fail "Info.plist lacks $want"
done

# Another prefix: everything under it.
install_to /opt/vktl "$stage/opt" pcsc pcsc_conf
template=$stage/opt/opt/vktl/etc/reader.conf.d/vktl
[ -f "$template" ] || fail "no template in PREFIX/etc/reader.conf.d"
[ "$(libpath "$template")" = "/opt/vktl/$bundle/Linux/libifd_vktl.so" ] || fail "LIBPATH $(libpath "$template")"
[ -f "$stage/opt$(libpath "$template")" ] || fail "no driver where LIBPATH says"
[ -f "$stage/opt/opt/vktl/$bundle/Info.plist" ] || fail "no Info.plist in the bundle"
grep -q '^#DEVICENAME *\/dev\/vktl0' "$template" || fail "the template does not suggest /dev/vktl0"

# The system's prefix: the template in /etc, not /usr/etc.
install_to /usr "$stage/usr" pcsc pcsc_conf tools
[ -f "$stage/usr/etc/reader.conf.d/vktl" ] || fail "no template in /etc/reader.conf.d for PREFIX=/usr"
[ ! -e "$stage/usr/usr/etc" ] || fail "PREFIX=/usr wrote /usr/etc"
[ "$(libpath "$stage/usr/etc/reader.conf.d/vktl")" = "/usr/$bundle/Linux/libifd_vktl.so" ] || fail "LIBPATH for /usr"

if ! command -v tshark >/dev/null; then
  echo "the dissector's folder not checked: no tshark (apt-get install tshark)"
  exit 0
fi
plugins=$(tshark -G folders 2>/dev/null | sed -n 's/^Global Lua Plugins:[[:space:]]*//p')
[ -n "$plugins" ] || fail "tshark -G folders names no global Lua plugin folder"
[ -f "$stage/usr$plugins/vktl.lua" ] || fail "the dissector is not in $plugins: $(cd "$stage/usr" && find . -name vktl.lua)"
echo "ok: bundle, template and dissector where pcscd and tshark look"
