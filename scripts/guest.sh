#!/usr/bin/env bash
# Runs a command as root in a QEMU guest with a Debian kernel whose USB gadget and dummy_hcd
# modules make kernel-level boards: the host's / is the guest's root (read-only 9p under a
# tmpfs overlay), so the guest has the host's Wine, the build and the tools. Prints the
# command's output and ends with its exit code.
#   guest.sh [--results DIR] [--timeout SECONDS] [--hcd N] [--] COMMAND [ARGUMENTS...]
# --results: a host directory the guest can write (the command sees it as $GUEST_RESULTS);
#   by default a fresh one under build/guest/ that is removed afterwards.
# --timeout: the whole run's limit (default 1800 s); the boot has its own (GUEST_BOOT_TIMEOUT,
#   default 120 s). --hcd: dummy_hcd controllers, one gadget each (default 8).
# In the guest: the modules for gadgets and usbhid loaded, udevd running, the guest's own Wine
# prefix $GUEST_PREFIX (made on the host, build/guest-prefix, written only in the overlay).
# Exit codes: the command's; 124 on the run's timeout; 125 when the guest did not come up.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
kernel_dir=$root/build/kernel
results=
timeout_s=1800
hcd=8
boot_timeout=${GUEST_BOOT_TIMEOUT:-120}
while [[ $# -gt 0 ]]; do
  case $1 in
    --results) results=$2; shift 2 ;;
    --timeout) timeout_s=$2; shift 2 ;;
    --hcd) hcd=$2; shift 2 ;;
    --) shift; break ;;
    -*) echo "guest.sh: unknown option $1" >&2; exit 2 ;;
    *) break ;;
  esac
done
[[ $# -gt 0 ]] || { echo "usage: guest.sh [--results DIR] [--timeout S] [--hcd N] COMMAND..." >&2; exit 2; }

"$root/scripts/deps.sh"
mkdir -p "$kernel_dir"

# The kernel package that linux-image-amd64 points to, unpacked into the build tree; its
# bzImage's payload is pulled out as the ELF vmlinux, which QEMU starts through its PVH entry
# with no decompression under emulation. One command at a time makes them (flock).
kernel_prepare() {
  local package version deb
  package=$(apt-cache depends linux-image-amd64 2>/dev/null | awk '/Depends: linux-image-[0-9]/ { print $2; exit }')
  [[ -n $package ]] || { echo "guest.sh: apt-cache knows no linux-image-amd64 (apt-get update?)" >&2; return 1; }
  version=${package#linux-image-}
  if [[ $(cat "$kernel_dir/version" 2>/dev/null) == "$version" && -f $kernel_dir/vmlinux &&
        -f $kernel_dir/initramfs.cpio.gz ]]; then
    return 0
  fi
  echo "guest.sh: preparing kernel $version in $kernel_dir" >&2
  rm -rf "$kernel_dir/root" "$kernel_dir/vmlinux" "$kernel_dir/initramfs.cpio.gz" "$kernel_dir/version"
  (cd "$kernel_dir" && rm -f linux-image-*.deb && apt-get download "$package" >/dev/null 2>&1) ||
    { echo "guest.sh: apt-get download $package failed" >&2; return 1; }
  deb=$(ls "$kernel_dir"/linux-image-*.deb)
  dpkg -x "$deb" "$kernel_dir/root"
  rm -f "$deb"
  # Debian 13's package keeps its modules under usr/lib; depmod and the guest look in lib.
  if [[ ! -d $kernel_dir/root/lib/modules && -d $kernel_dir/root/usr/lib/modules ]]; then
    mkdir -p "$kernel_dir/root/lib"
    ln -s ../usr/lib/modules "$kernel_dir/root/lib/modules"
  fi
  busybox depmod -b "$kernel_dir/root" "$version"
  vmlinux_extract "$kernel_dir/root/boot/vmlinuz-$version" "$kernel_dir/vmlinux"
  initramfs_make "$version"
  echo "$version" > "$kernel_dir/version"
}

# The bzImage holds the kernel as one compressed stream: XZ in Debian 12's kernels, Zstandard
# in Debian 13's. What follows the stream is not ours to read.
vmlinux_extract() {
  local magic tool offset
  for magic in '\xfd7zXZ\x00:xz' '\x28\xb5\x2f\xfd:zstd'; do
    tool=${magic##*:}
    offset=$(LC_ALL=C grep -obUaP "${magic%:*}" "$1" | head -1 | cut -d: -f1) || true
    [[ -n $offset ]] || continue
    tail -c +$((offset + 1)) "$1" | "$tool" -dcq > "$2" 2>/dev/null || true
    [[ $(head -c 4 "$2" | od -An -tx1 | tr -d ' ') == 7f454c46 ]] && return 0
  done
  echo "guest.sh: $1 did not unpack to an ELF kernel" >&2
  rm -f "$2"
  return 1
}

# A busybox initramfs: loads what the 9p root and the overlay need, mounts the host's / under
# a tmpfs overlay and hands over to scripts/guest-init.sh from the host's tree.
initramfs_make() {
  local version=$1 work modules module
  work=$(mktemp -d)
  mkdir -p "$work"/{bin,dev,proc,sys,lower,rw,newroot}
  cp /bin/busybox "$work/bin/busybox"
  modules=$work/lib/modules/$version
  mkdir -p "$modules"
  cp "$kernel_dir/root/lib/modules/$version"/modules.* "$modules/"
  for module in virtio_pci 9pnet_virtio 9p overlay; do
    local dep
    # Debian 13's modules are compressed (NAME.ko.xz); Debian 12's are plain.
    for dep in $(awk -v m="$module" '{ name = $1; sub(/:$/, "", name); sub(/.*\//, "", name)
                                       sub(/\.ko(\.[a-z]+)?$/, "", name)
                                       if (name == m) { sub(":", ""); print } }' \
                   "$modules/modules.dep"); do
      mkdir -p "$modules/$(dirname "$dep")"
      cp "$kernel_dir/root/lib/modules/$version/$dep" "$modules/$dep"
    done
  done
  cat > "$work/init" <<'INIT'
#!/bin/busybox sh
/bin/busybox --install -s /bin
mount -t proc proc /proc
mount -t sysfs sys /sys
mount -t devtmpfs dev /dev
fail() { echo "guest initramfs: $*"; echo o > /proc/sysrq-trigger; sleep 10; }
modprobe -a virtio_pci 9pnet_virtio 9p overlay || fail "modules"
mount -t 9p -o trans=virtio,version=9p2000.L,ro,cache=loose,msize=512000 hostroot /lower ||
  fail "no 9p root"
mount -t tmpfs -o size=70% rw /rw
mkdir -p /rw/upper /rw/work
mount -t overlay -o lowerdir=/lower,upperdir=/rw/upper,workdir=/rw/work overlay /newroot ||
  fail "no overlay"
umount /proc /sys
mount --move /dev /newroot/dev
exec switch_root /newroot /bin/bash "$kestrum_init"
INIT
  chmod +x "$work/init"
  (cd "$work" && find . | busybox cpio -o -H newc 2>/dev/null | gzip -1 > "$kernel_dir/initramfs.cpio.gz")
  rm -rf "$work"
}

# The guest's Wine prefix: made and set on the host, copy-on-write in the guest. winebus
# starts its hidraw bus only with the SDL bus off.
guest_prefix=$root/build/guest-prefix
prefix_prepare() {
  local stamp=$guest_prefix/.kestrum-guest-1
  [[ -f $stamp ]] && return 0
  "$root/scripts/prefix.sh" "$guest_prefix"
  WINEPREFIX=$guest_prefix WINEDEBUG=-all /usr/lib/wine/wine64 reg add \
    'HKLM\System\CurrentControlSet\Services\winebus' /v 'Enable SDL' /t REG_DWORD /d 0 /f \
    >/dev/null 2>&1
  WINEPREFIX=$guest_prefix /usr/bin/wineserver -w
  touch "$stamp"
}

exec 9>"$kernel_dir/.lock"
flock 9
kernel_prepare
prefix_prepare
flock -u 9
exec 9>&-
version=$(cat "$kernel_dir/version")

own_results=
if [[ -z $results ]]; then
  mkdir -p "$root/build/guest"
  results=$(mktemp -d "$root/build/guest/run.XXXXXX")
  own_results=1
fi
mkdir -p "$results"
results=$(cd "$results" && pwd)
rm -f "$results"/{booted,rc,output,console.log}
# The command as the guest runs it: from the caller's directory, with its arguments quoted.
{
  printf 'cd %q || exit 1\n' "$PWD"
  printf '%q ' "$@"
  printf '\n'
} > "$results/command"
cat > "$results/settings" <<SETTINGS
GUEST_ROOT=$(printf '%q' "$root")
GUEST_MODULES=$(printf '%q' "$kernel_dir/root/lib/modules/$version")
GUEST_PREFIX=$(printf '%q' "$guest_prefix")
GUEST_HCD=$hcd
SETTINGS
: > "$results/output"

cpus=${GUEST_CPUS:-$(($(nproc) < 4 ? $(nproc) : 4))}
qemu_pid=
tail_pid=
stop_all() {
  [[ -z $tail_pid ]] || { kill "$tail_pid" 2>/dev/null || true; wait "$tail_pid" 2>/dev/null || true; }
  if [[ -n $qemu_pid ]]; then
    kill "$qemu_pid" 2>/dev/null || true
    local _
    for _ in $(seq 50); do kill -0 "$qemu_pid" 2>/dev/null || break; sleep 0.1; done
    kill -9 "$qemu_pid" 2>/dev/null || true
    wait "$qemu_pid" 2>/dev/null || true
  fi
  qemu_pid= tail_pid=
}
finish() {
  stop_all
  [[ -z $own_results ]] || rm -rf "$results"
}
trap finish EXIT
trap 'echo "guest.sh: interrupted" >&2; exit 130' INT TERM HUP

# Starts QEMU and waits until the guest's init has started the command. 1 when it did not come
# up in time; the caller may try again.
boot_guest() {
  rm -f "$results"/{booted,console.log}
  qemu-system-x86_64 -M pc -accel tcg,thread=multi -cpu max,-smap -smp "$cpus" -m 3G \
    -bios /usr/share/qemu/qboot.rom -kernel "$kernel_dir/vmlinux" \
    -initrd "$kernel_dir/initramfs.cpio.gz" \
    -append "console=ttyS0 quiet loglevel=3 tsc=reliable panic=-1 rdinit=/init kestrum_init=$root/scripts/guest-init.sh kestrum_results=$results" \
    -nodefaults -no-user-config -display none -no-reboot \
    -serial "file:$results/console.log" \
    -fsdev local,id=hostroot,path=/,security_model=none,multidevs=remap,readonly=on \
    -device virtio-9p-pci,fsdev=hostroot,mount_tag=hostroot \
    -fsdev local,id=results,path="$results",security_model=none \
    -device virtio-9p-pci,fsdev=results,mount_tag=results \
    </dev/null >"$results/qemu.log" 2>&1 &
  qemu_pid=$!

  local start=$SECONDS
  while [[ ! -f $results/booted ]]; do
    if ! kill -0 "$qemu_pid" 2>/dev/null; then
      echo "guest.sh: QEMU ended before the guest came up:" >&2
      cat "$results/qemu.log" "$results/console.log" >&2 2>/dev/null || true
      exit 125
    fi
    if ((SECONDS - start >= boot_timeout)); then
      echo "guest.sh: the guest did not come up within $boot_timeout s; its console said:" >&2
      tail -20 "$results/console.log" >&2 2>/dev/null || true
      return 1
    fi
    sleep 0.2
  done
}

# On a machine loaded with other emulated guests a boot was seen to stall with nothing on the
# console (seen twice beside other guests); the next boot came up as usual.
start=$SECONDS
if ! boot_guest; then
  stop_all
  echo "guest.sh: booting the guest once more" >&2
  boot_guest || exit 125
fi

tail -n +1 -f --pid="$qemu_pid" "$results/output" &
tail_pid=$!
while kill -0 "$qemu_pid" 2>/dev/null; do
  if ((SECONDS - start >= timeout_s)); then
    stop_all
    echo "guest.sh: the command did not end within $timeout_s s; the guest was stopped" >&2
    exit 124
  fi
  sleep 0.2
done
wait "$qemu_pid" 2>/dev/null || true
qemu_pid=
wait "$tail_pid" 2>/dev/null || true
tail_pid=
if [[ ! -f $results/rc ]]; then
  echo "guest.sh: the guest stopped before the command ended; its console said:" >&2
  tail -20 "$results/console.log" >&2 2>/dev/null || true
  exit 125
fi
exit "$(cat "$results/rc")"
