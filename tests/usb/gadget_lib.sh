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

# Starts the Linux board server of $session with the boards of CONFIG as USB gadgets (more
# arguments go to serve: --record FILE, --parent PID), its standard error into CONFIG.err and
# its process ID in $server, and waits until it answers with every board's hidraw node there.
# False when the server ends first or is not up within a minute (the server answers once its
# gadgets are presented: up to 20 s each under emulation, bound side by side).
serve_boards() {   # serve_boards CONFIG [ARGUMENTS...]
  local config=$1 boards nodes
  shift
  "$simboard" serve "$session" --usb --config "$config" "$@" 2> "$config.err" &
  server=$!
  for _ in $(seq 600); do
    kill -0 "$server" 2>/dev/null || return 1
    if boards=$(ctl list 2>/dev/null) && nodes=$(ctl devices 2>/dev/null) &&
       [[ $(grep -c ' plugged=1 ' <<<"$boards") == $(grep -c . <<<"$nodes") ]] &&
       character_devices $(awk '{ print $2 }' <<<"$nodes"); then
      return 0
    fi
    sleep 0.1
  done
  return 1
}

character_devices() {   # character_devices PATH...: true when each is one
  local path
  for path in "$@"; do [[ -c $path ]] || return 1; done
}
