#!/usr/bin/env bash
# Installs what building and testing need, from Debian's archive. As root it
# installs what is missing; otherwise it names what is missing and stops.
set -euo pipefail

want_native=(cmake ninja-build g++ libgtest-dev libgmock-dev libbenchmark-dev libcli11-dev nlohmann-json3-dev libssl-dev)
# Both Windows widths and their Wine; llvm-dlltool (llvm) makes the import
# libraries, clang-cl and lld-link (clang-tools, lld) link a test program as MSVC does.
want_windows=(g++-mingw-w64-i686 g++-mingw-w64-x86-64 wine wine32:i386 wine64 llvm lld clang clang-tools)
# What the tests around the library run for real: the PC/SC daemon and its
# clients, ser2net, tshark, the Python package's tools, Mono for the .NET
# declarations, man-page and Debian package checks.
want_ecosystem=(pcscd libpcsclite-dev pcsc-tools python3-pyscard opensc ser2net tshark lintian
  python3-pytest python3-venv python3-setuptools python3-wheel mono-mcs mono-runtime groff-base man-db mandoc dpkg-dev debhelper
  fakeroot udev pkg-config socat file zip unzip)

missing() {
  local out=()
  for p in "$@"; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || out+=("$p")
  done
  echo "${out[@]:-}"
}

need_native=$(missing "${want_native[@]}" "${want_ecosystem[@]}")
need_windows=""
if [ "${VKTL_NO_WINDOWS:-0}" != 1 ]; then
  need_windows=$(missing "${want_windows[@]}")
fi
[ -z "$need_native$need_windows" ] && exit 0

if [ "$(id -u)" != 0 ]; then
  echo "install-deps: missing packages: $need_native $need_windows" >&2
  echo "install-deps: run as root, or: sudo apt-get install $need_native $need_windows" >&2
  exit 1
fi

export DEBIAN_FRONTEND=noninteractive
if [ -n "$need_windows" ] && ! dpkg --print-foreign-architectures | grep -qx i386; then
  dpkg --add-architecture i386
fi
echo "install-deps: installing $need_native $need_windows"
# tshark asks whether non-root users may capture; the tests need no such right.
echo "wireshark-common wireshark-common/install-setuid boolean false" | debconf-set-selections 2>/dev/null || true
apt-get update -qq
apt-get install -y -qq --no-install-recommends $need_native $need_windows >/dev/null
