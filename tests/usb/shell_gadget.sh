#!/bin/bash
# Run in the guest (scripts/guest.sh): one board as a USB gadget made with configfs alone,
# nobody answering on its /dev/hidgN. Checks that usbhid and hidraw serve it with the board's
# IDs and that the shipped kestrum-cli.exe lists it through Wine's winebus, no DLL override.
#   shell_gadget.sh ROOT ARCH...
set -u
root=$1 failed=0
shift
gadget=/sys/kernel/config/usb_gadget/shell
mkdir -p "$gadget/strings/0x409" "$gadget/configs/c.1/strings/0x409" "$gadget/functions/hid.usb0"
echo 0x1352 > "$gadget/idVendor"
echo 0x0120 > "$gadget/idProduct"
echo 0x0100 > "$gadget/bcdDevice"
echo shell > "$gadget/strings/0x409/manufacturer"
echo board > "$gadget/strings/0x409/product"
echo 0001 > "$gadget/strings/0x409/serialnumber"
echo c > "$gadget/configs/c.1/strings/0x409/configuration"
echo 0 > "$gadget/functions/hid.usb0/protocol"
echo 0 > "$gadget/functions/hid.usb0/subclass"
echo 64 > "$gadget/functions/hid.usb0/report_length"
printf '\x06\x00\xff\x09\x01\xa1\x01\x09\x02\x15\x00\x26\xff\x00\x75\x08\x95\x40\x81\x02\x09\x03\x15\x00\x26\xff\x00\x75\x08\x95\x40\x91\x02\xc0' \
  > "$gadget/functions/hid.usb0/report_desc"
ln -s "$gadget/functions/hid.usb0" "$gadget/configs/c.1/"
ls /sys/class/udc | head -1 > "$gadget/UDC"

node=
for _ in $(seq 100); do
  for uevent in /sys/class/hidraw/hidraw*/device/uevent; do
    grep -q 'HID_ID=0003:00001352:00000120' "$uevent" 2>/dev/null && node=$uevent
  done
  [[ -n $node ]] && break
  sleep 0.1
done
if [[ -n $node ]]; then
  echo "ok   hidraw: $(dirname "$(dirname "$node")" | xargs basename) $(grep -E 'HID_ID|HID_PHYS' "$node" | tr '\n' ' ')"
else
  echo "FAIL no hidraw node with HID_ID 0003:00001352:00000120"; failed=1
fi

for arch in "$@"; do
  wine=/usr/lib/wine/wine64
  [[ $arch == x86 ]] && wine=/usr/lib/wine/wine
  # winebus adds the hidraw devices it finds after the session has started, each in its own
  # time: a list taken meanwhile is short, as it would be right after a plug.
  for _ in $(seq 30); do
    listed=$(env -u WINEDLLOVERRIDES WINEPREFIX="$GUEST_PREFIX" WINEDEBUG=-all "$wine" \
             "$root/build/$arch/kestrum-cli.exe" list 2>&1 | tr -d '\r')
    grep -qi 'vid_1352&pid_0120&mi_00' <<<"$listed" && break
    sleep 1
  done
  if grep -qi 'vid_1352&pid_0120&mi_00' <<<"$listed"; then
    echo "ok   $arch kestrum-cli list: $listed"
  else
    echo "FAIL $arch kestrum-cli list: $listed"; failed=1
  fi
done
WINEPREFIX=$GUEST_PREFIX wineserver -k 2>/dev/null
exit $failed
