#!/bin/bash
# The guest's first process once its root is the host's / under the overlay (scripts/guest.sh
# starts it): readies the kernel-level USB machine, runs the host's command, leaves its output
# and exit code in the results share and powers the guest off.
export PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin HOME=/root
results=$kestrum_results
mount -t proc proc /proc
mount -t sysfs sys /sys
mount -t tmpfs tmpfs /run
# A /tmp of the guest's own, which must not hide a project (or results folder) that lives under
# the host's /tmp, a clone made there: those stay bound in at their paths.
mkdir -p /run/guest-tmp
mount -t tmpfs tmpfs /run/guest-tmp
for kept in "$(cd "$(dirname "$0")/.." && pwd)" "$results"; do
  [[ $kept == /tmp/* && -d $kept ]] || continue
  mkdir -p "/run/guest-tmp/${kept#/tmp/}"
  mountpoint -q "/run/guest-tmp/${kept#/tmp/}" || mount --bind "$kept" "/run/guest-tmp/${kept#/tmp/}"
done
mount --move /run/guest-tmp /tmp
mkdir -p /dev/pts /dev/shm
mount -t devpts devpts /dev/pts
mount -t tmpfs tmpfs /dev/shm
# bash's process substitution needs /dev/fd, which devtmpfs lacks.
ln -sf /proc/self/fd /dev/fd
ln -sf /proc/self/fd/0 /dev/stdin
ln -sf /proc/self/fd/1 /dev/stdout
ln -sf /proc/self/fd/2 /dev/stderr
mount -t 9p -o trans=virtio,version=9p2000.L,msize=512000 results "$results"

power_off() {
  sync
  umount "$results" 2>/dev/null
  echo o > /proc/sysrq-trigger
  sleep 30
}
fail() {
  echo "guest: $*" >> "$results/output"
  echo 125 > "$results/rc"
  power_off
}

source "$results/settings" || fail "no settings in the results share"
version=$(uname -r)
# The host has no modules for this kernel: those unpacked into the build tree are bound in.
mkdir -p "/lib/modules/$version"
mount --bind "$GUEST_MODULES" "/lib/modules/$version" || fail "no modules at $GUEST_MODULES"
for module in configfs libcomposite usb_f_hid usb_f_fs "dummy_hcd num=$GUEST_HCD" usbhid hid_generic; do
  busybox modprobe $module || fail "modprobe $module failed"
done
mountpoint -q /sys/kernel/config || mount -t configfs configfs /sys/kernel/config
# The loopback comes up down; brokers, daemons and their clients in the guest talk over it. A
# minimal system has no iproute2: busybox has ip.
busybox ip link set lo up || fail "the loopback did not come up"
# Wine's winebus sees a device leave and come back only through udev's events.
udevd=/lib/systemd/systemd-udevd
[[ -x $udevd ]] || udevd=/usr/lib/systemd/systemd-udevd
"$udevd" --daemon >/dev/null 2>&1 || fail "systemd-udevd did not start"
udevadm trigger --action=add >/dev/null 2>&1
udevadm settle --timeout=30 >/dev/null 2>&1

export GUEST_RESULTS=$results GUEST_PREFIX GUEST_ROOT GUEST_HCD
touch "$results/booted"
bash "$results/command" >> "$results/output" 2>&1 </dev/null
echo $? > "$results/rc"
power_off
