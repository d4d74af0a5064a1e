#!/usr/bin/env bash
# In the guest (scripts/guest.sh, as root): one kernel-level board from the Linux board server,
# and kestrum-cli's exchange on its hidraw node against a bare write() and read().
#   bench/hidraw_bench_guest.sh BUILD_LINUX [TRIPS]
set -uo pipefail
build=$(cd "${1:?usage: hidraw_bench_guest.sh BUILD_LINUX [TRIPS]}" && pwd)
trips=${2:-2000}
simboard=$build/simboard/simboard
session=bench-$$
work=$(mktemp -d)
source "$(dirname "$0")/../tests/usb/gadget_lib.sh"
load_gadget_modules 2

echo "board j1dir=0x00 j2dir=0x00" > "$work/boards.conf"
trap 'ctl quit >/dev/null 2>&1; [[ -n ${server:-} ]] && wait $server 2>/dev/null; rm -rf "$work"' EXIT
serve_boards "$work/boards.conf" ||
  { echo "no hidraw node for the board: $(cat "$work/boards.conf.err")" >&2; exit 1; }
node=$(ctl devices | awk '$1 == 0 { print $2 }')
"$build/bench/bench_hidraw_exchange" "$node" "$trips"
