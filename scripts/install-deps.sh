#!/usr/bin/env bash
# Installs what building and testing need, from Debian's archive. As root it
# installs what is missing; otherwise it names what is missing and stops.
set -euo pipefail

want_native=(cmake ninja-build g++ libgtest-dev libgmock-dev libbenchmark-dev libcli11-dev nlohmann-json3-dev libssl-dev libboost-dev doxygen)
# Both Windows widths and their Wine; llvm-dlltool (llvm) makes the import
# libraries, clang-cl and lld-link (clang-tools, lld) link a test program as MSVC does.
want_windows=(g++-mingw-w64-i686 g++-mingw-w64-x86-64 wine wine32:i386 wine64 llvm lld clang clang-tools)
# What the tests around the library run for real: the PC/SC daemon and its
# clients, ser2net, tshark, the Python package's tools, Mono for the .NET
# declarations, man-page and Debian package checks; umockdev makes up the USB
# devices of pcscd's hotplug test; the browser, WebSocket client and X server
# that vktl serve's and vktl wedge's tests run against; the shells whose
# completions are tried.
want_ecosystem=(pcscd libpcsclite-dev pcsc-tools python3-pyscard opensc ser2net tshark lintian
  python3-pytest python3-venv python3-setuptools python3-wheel mono-mcs mono-runtime groff-base man-db mandoc dpkg-dev debhelper
  fakeroot udev pkg-config socat file zip unzip
  opensc-pkcs11 umockdev gir1.2-umockdev-1.0 python3-gi
  python3-websockets python3-selenium chromium chromium-driver xvfb xauth python3-tk libx11-6 libxtst6 zsh fish)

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

# Another apt or dpkg (on a fresh machine often unattended-upgrades) may hold
# the package manager's locks for minutes: wait for it, saying for whom,
# rather than fail at once. VKTL_APT_LOCKS and VKTL_APT_LOCK_WAIT (seconds)
# change what is waited for and for how long.
read -r -a lock_files <<<"${VKTL_APT_LOCKS:-/var/lib/dpkg/lock-frontend /var/lib/dpkg/lock /var/lib/apt/lists/lock /var/cache/apt/archives/lock}"
lock_wait=${VKTL_APT_LOCK_WAIT:-900}

# "COMMAND (process PID) holds LOCK" for the first lock held, else nothing.
lock_holder() {
  local lock pid
  for lock in "${lock_files[@]}"; do
    if command -v lslocks >/dev/null; then
      lslocks -n -o PID,COMMAND,PATH 2>/dev/null | awk -v p="$lock" '$3 == p { print $2 " (process " $1 ") holds " p; exit 1 }' ||
        return 0
    elif command -v fuser >/dev/null; then
      for pid in $(fuser "$lock" 2>/dev/null); do
        echo "$(cat "/proc/$pid/comm" 2>/dev/null || echo "?") (process $pid) holds $lock"
        return 0
      done
    fi
  done
}

wait_for_package_manager() {
  local waited=0 holder
  while holder=$(lock_holder) && [ -n "$holder" ]; do
    if [ "$waited" -ge "$lock_wait" ]; then
      echo "install-deps: gave up after ${lock_wait}s: $holder; run it again once that is done" >&2
      exit 1
    fi
    if [ $((waited % 30)) = 0 ]; then
      echo "install-deps: waiting for the package manager: $holder (${waited}s so far, at most ${lock_wait}s)" >&2
    fi
    sleep 1
    waited=$((waited + 1))
  done
}

export DEBIAN_FRONTEND=noninteractive
wait_for_package_manager
if [ -n "$need_windows" ] && ! dpkg --print-foreign-architectures | grep -qx i386; then
  dpkg --add-architecture i386
fi
echo "install-deps: installing $need_native $need_windows"
# tshark asks whether non-root users may capture; the tests need no such right.
echo "wireshark-common wireshark-common/install-setuid boolean false" | debconf-set-selections 2>/dev/null || true
# apt waits by itself, too, for a lock taken between the check above and its start.
apt_wait=(-o "DPkg::Lock::Timeout=$lock_wait")
apt-get "${apt_wait[@]}" update -qq
wait_for_package_manager
apt-get "${apt_wait[@]}" install -y -qq --no-install-recommends $need_native $need_windows >/dev/null
