#!/usr/bin/env bash
# Installs the simulated board's minidriver in the project's prefix when the built one differs
# from the one there: simdriver.exe copies kestrum_hid.sys and its INF in. Wine can't replace a
# driver it has loaded, so the wineserver is ended first, once another command's Wine programs
# in the prefix are done.   driver.sh PREFIX PLATFORM_DIR
set -euo pipefail
prefix=$1 platform=$2
export WINEPREFIX=$prefix WINEDEBUG=-all
unset WINEDLLOVERRIDES DISPLAY
windows=$prefix/drive_c/windows
if cmp -s "$platform/kestrum_hid.sys" "$windows/system32/drivers/kestrum_hid.sys" &&
   cmp -s "$platform/kestrum_hid.inf" "$windows/inf/kestrum_hid.inf"; then
  exit 0
fi
source "$(dirname "$0")/xvfb.sh"
wait_for_prefix "$prefix"
/usr/bin/wineserver -k 2>/dev/null || true
/usr/lib/wine/wine64 "$platform/simdriver.exe" install "Z:${platform//\//\\}"
/usr/bin/wineserver -w
