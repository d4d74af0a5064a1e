#!/usr/bin/env bash
# Run in the guest (scripts/guest.sh) by scripts/bench.sh: on one kernel-level board (a USB
# gadget of the Linux board server), the exchange through Wine's own stack and winebus's
# hidraw backend (bench_usb_exchange.exe, both builds) and the Linux link's exchange against a
# bare write()+read() on the same hidraw node (bench_hidraw_exchange), one after the other.
# Rows land in $GUEST_RESULTS/usb-x64, usb-x86 and hidraw.
#   usb_bench_guest.sh ROOT [TRIPS]
# TRIPS round trips of each kind and program (default 2,000: under emulation a Wine exchange
# takes milliseconds).
set -uo pipefail
root=$1
trips=${2:-2000}
out=$GUEST_RESULTS
simboard=$root/build/linux/simboard/simboard
session=bench-$$
source "$root/tests/usb/gadget_lib.sh"
config=$(mktemp)
echo "board j1dir=0x00 j2dir=0x00" > "$config"
serve_boards "$config" || { echo "no board: $(cat "$config.err")"; exit 1; }
node=$(ctl devices | awk '$1 == 0 { print $2 }')
status=0
for arch in x64 x86; do
  wine=/usr/lib/wine/wine64
  [[ $arch == x86 ]] && wine=/usr/lib/wine/wine
  # winebus adds the board in its own time.
  for _ in $(seq 120); do
    env -u WINEDLLOVERRIDES WINEPREFIX="$GUEST_PREFIX" WINEDEBUG=-all "$wine" \
      "$root/build/$arch/kestrum-cli.exe" list 2>/dev/null | grep -qi mi_00 && break
    sleep 1
  done
  env -u WINEDLLOVERRIDES WINEPREFIX="$GUEST_PREFIX" WINEDEBUG=-all "$wine" \
    "$root/build/$arch/platform/bench_usb_exchange.exe" "$trips" | tr -d '\r' > "$out/usb-$arch" || status=1
  cat "$out/usb-$arch"
done
"$root/build/linux/bench/bench_hidraw_exchange" "$node" "$trips" > "$out/hidraw" || status=1
cat "$out/hidraw"
ctl quit >/dev/null 2>&1
wait "$server"
rm -f "$config" "$config.err"
exit $status
