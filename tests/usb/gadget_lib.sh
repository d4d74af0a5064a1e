# Shell helpers of the checks that run as root in the kernel-level machine (scripts/guest.sh)
# against the Linux board server's USB gadgets; sourced by each check. The caller sets
# $simboard (the server's program) and $session before it calls ctl.

failed=0
ok() { echo "ok $*"; }
fail() { echo "FAIL $*"; failed=1; }
check() {   # check WHAT COMMAND...: ok when the command succeeds
  local what=$1
  shift
  if "$@"; then ok "$what"; else fail "$what"; fi
}
ctl() { "$simboard" ctl "$session" "$@"; }

# Busybox's modprobe where the system has none (the host's root in a guest has no kmod).
modprobe_any() {
  if command -v modprobe >/dev/null; then modprobe "$@"; else busybox modprobe "$@"; fi
}

# The gadget side (configfs, the HID function, dummy_hcd with HCDS controllers unless it is
# loaded already) and the host side (usbhid) of the kernel's USB stack.
load_gadget_modules() {   # load_gadget_modules [HCDS]
  local module
  for module in configfs libcomposite usb_f_hid usb_f_fs; do modprobe_any "$module"; done
  [[ -d /sys/module/dummy_hcd ]] || modprobe_any dummy_hcd num="${1:-8}"
  for module in usbhid hid_generic; do modprobe_any "$module"; done
  mountpoint -q /sys/kernel/config || mount -t configfs none /sys/kernel/config
}
