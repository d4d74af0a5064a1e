#!/usr/bin/env bash
# Shared first step of the commands: installs what is missing, builds both images with
# everything beside them and the native Linux tree (build/linux: kestrum-cli on hidraw, its
# tests and package), and makes the project's Wine prefix, build/wineprefix.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"

scripts/deps.sh
for preset in x64 x86 linux; do
  cmake --preset "$preset" >/dev/null
  cmake --build --preset "$preset"
done
scripts/prefix.sh "$root/build/wineprefix"
# Both trees build the same 64-bit driver; the prefix gets it once.
scripts/driver.sh "$root/build/wineprefix" "$root/build/x64/platform"
