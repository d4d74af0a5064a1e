#!/usr/bin/env bash
# Installs, as root with apt-get, whatever the build, the tests and the run command need and
# this machine lacks. Quiet when everything is there.
#   scripts/deps.sh [--bench]
# --bench: what only the benchmarks need besides (bench/kestrumd_web.py: wrk and paho for the
# web side's figures).
set -euo pipefail

packages=(cmake ninja-build g++ g++-mingw-w64-x86-64 g++-mingw-w64-i686 binutils-mingw-w64
          wine wine64 wine32:i386 xvfb xdotool x11-utils imagemagick
          fonts-ipafont-mincho fonts-ipafont-gothic fonts-wine googletest python3
          pkg-config libhidapi-dev libudev-dev clang libclang-rt-dev dpkg-dev file lintian groff-base
          qemu-system-x86 busybox-static udev xz-utils zstd lz4
          mosquitto mosquitto-clients libmosquitto-dev libinih-dev libcjson-dev openssl
          libmodbus-dev mbpoll python3-pymodbus python3-serial-asyncio strace
          libmicrohttpd-dev prometheus python3-jsonschema
          systemd adduser chromium chromium-driver python3-selenium)
[[ ${1:-} == --bench ]] && packages+=(wrk python3-paho-mqtt)

missing=()
for package in "${packages[@]}"; do
  status=$(dpkg-query -W -f='${Status}' "$package" 2>/dev/null || true)
  [[ $status == "install ok installed" ]] || missing+=("$package")
done
[[ ${#missing[@]} -eq 0 ]] && exit 0

echo "Installing: ${missing[*]}"
if [[ $(id -u) -ne 0 ]]; then
  echo "These packages are missing and installing them needs root (apt-get)." >&2
  exit 1
fi
# wine32 comes from the i386 architecture.
if ! dpkg --print-foreign-architectures | grep -qx i386; then
  dpkg --add-architecture i386
fi
export DEBIAN_FRONTEND=noninteractive
apt-get update -qq
apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
