#!/usr/bin/env bash
# The run command: installs what is missing, builds both images and starts the shipped
# kestrum.exe under Wine in the project's prefix, with no DLL override, on Wine's own HID stack,
# against two simulated boards at the driver level whose inputs change while the panel polls.
#   scripts/run.sh [--x86] [--stand-ins | --no-sim | --usb]
# --x86 runs the 32-bit build; --stand-ins runs the copy in sim/ against the same two boards
# through the stand-in DLLs instead; --no-sim runs the shipped exe on Wine's own HID stack with
# every simulated device removed first, so that only real boards (through hidraw) are found;
# --usb runs the shipped exe in a QEMU guest (scripts/guest.sh) against two boards of the Linux
# board server as USB gadgets, through usbhid, hidraw and winebus, headless, its screenshots
# landing in build/screenshots/run-usb-NN-NAME.png.
# With a desktop (DISPLAY set) the panel opens there and the command ends with it; without one
# the panel runs under Xvfb through a short demonstration, driven by real clicks, and
# screenshots land in build/screenshots/.
set -euo pipefail
ROOT=$(cd "$(dirname "$0")/.." && pwd)
ARCH=x64
mode=platform
for arg in "$@"; do
  case $arg in
    --x86) ARCH=x86 ;;
    --stand-ins) mode=sim ;;
    --no-sim) mode=lone ;;
    --usb) mode=usb ;;
    --in-guest) mode=guest ;;     # the --usb run's part in the guest
    *) echo "usage: scripts/run.sh [--x86] [--stand-ins | --no-sim | --usb]" >&2; exit 2 ;;
  esac
done
cd "$ROOT"

WAIT_TRIES=100                     # panel reads while a control is awaited (10 s on the host)
PANEL_MS=20000
if [[ $mode == usb ]]; then
  scripts/build.sh
  results=$ROOT/build/guest/run-usb
  rm -rf "$results"
  mkdir -p "$results" build/screenshots
  rc=0
  scripts/guest.sh --results "$results" --timeout 900 -- \
    bash "$ROOT/scripts/run.sh" --in-guest $([[ $ARCH == x86 ]] && echo --x86) || rc=$?
  rm -f build/screenshots/run-usb-*.png
  cp "$results"/run-usb-*.png build/screenshots/ 2>/dev/null || true
  ls build/screenshots/run-usb-*.png 2>/dev/null | sed 's/^/saved: /'
  exit $rc
elif [[ $mode == guest ]]; then
  # Wine runs under emulation in the guest: every wait gets more room.
  BUILD=$ROOT/build/$ARCH
  PREFIX=$GUEST_PREFIX
  BOARD_USB=$ROOT/build/linux/simboard/simboard
  source tests/e2e/lib.sh
  SHOT_DIR=$GUEST_RESULTS
  WAIT_TRIES=300 PANEL_MS=90000
else
  scripts/build.sh
  BUILD=$ROOT/build/$ARCH
  PREFIX=$ROOT/build/wineprefix
  source tests/e2e/lib.sh
  SHOT_DIR=$ROOT/build/screenshots
fi

trap 'reader_stop; app_kill; board_stop; prefix_for_desktop' EXIT

# Starts the boards the mode asks for. Devices are the prefix's: whatever a killed run left is
# removed first, so that only this run's boards (or, without the simulation, none) are found.
start_boards() {
  if [[ $mode == guest ]]; then
    board_start "$BUILD/sim/two-boards.conf" || return 1
    # winebus adds the boards in its own time.
    local _
    for _ in $(seq 120); do (($(platform_boards | wc -l) == 2)) && break; sleep 1; done
    echo "boards on Wine's stack: $(platform_boards | wc -l)"
    return 0
  fi
  sim_devices_clear
  case $mode in
    platform) board_start "$BUILD/sim/two-boards.conf" --driver ;;
    sim) board_start "$BUILD/sim/two-boards.conf" ;;
    lone) [[ -z $(sim_devices) ]] || { echo "run.sh: simulated devices remain" >&2; return 1; } ;;
  esac
  [[ $mode == sim ]] || echo "simulated devices in the prefix: $(sim_devices | grep -vc ' record$')"
}

# Starts the exe the mode runs: the shipped one, except with the stand-ins.
start_panel() {
  if [[ $mode == sim ]]; then app_start sim; else app_start platform; fi
}

# Waits (10 s on the host) until control ID shows VALUE in field N of its panel reader line.
await_control() {
  local _
  for _ in $(seq $WAIT_TRIES); do
    inspect
    [[ $(control_field "$1" "$2") == "$3" ]] && return 0
    sleep 0.1
  done
  echo "run.sh: control $1 did not reach '$3'" >&2
  return 1
}

# Prints the panel's four status lines as the panel reader reads them.
show_status_lines() {
  inspect
  local id
  for id in 301 302 303 304; do echo "  $(control_field "$id" 11)"; done
}

# Saves a screenshot as build/screenshots/run-NN-NAME.png.
shot() {
  screenshot "$1"
  echo "screenshot: $SHOT_DIR/$SHOT_PREFIX$(printf '%02d' "$SHOT_COUNT")-$1.png"
}

# Connects, polls, switches outputs, stops and disconnects, as a user would, then closes.
demonstrate() {
  inspect --wait panel --timeout "$PANEL_MS" || { echo "run.sh: the panel did not show" >&2; return 1; }
  shot started
  click_control 131                 # 接続
  await_control 132 4 1
  shot connected
  click_control 133                 # 送受信
  await_control 134 4 1
  sleep 1.5
  [[ $mode != guest ]] || sleep 6
  shot polling
  show_status_lines
  click_control 114                 # J1 lines 4 and 6 are outputs on board 0: switch them off
  click_control 116
  sleep 1.2
  [[ $mode != guest ]] || sleep 8
  shot outputs-switched
  show_status_lines
  echo "board 0 now holds: $(board_ctl state 0 | grep -o 'j1_output=[^ ]*')"
  click_control 134                 # 送受信停止
  await_control 133 4 1
  click_control 135                 # 切断
  await_control 131 4 1
  shot disconnected
  click_close_box
}

# Shows whatever the shipped exe opens on Wine's own HID stack, then closes it.
show_without_simulation() {
  inspect --wait box --timeout 8000 && {
    shot message
    echo "message box: $(record_field box 9): $(record_field box 10)"
    click_box_button OK
    return 0
  }
  inspect --wait panel --timeout 8000 || return 0
  shot panel
  click_close_box
}

if [[ -n ${DISPLAY:-} && $mode != guest ]]; then
  prefix_for_desktop
  start_boards
  start_panel
  rc=0
  wait "$APP_PID" || rc=$?
  APP_PID=
  echo "kestrum.exe ended with exit code $rc"
  exit 0
fi

source scripts/xvfb.sh
xvfb_start "$PREFIX"
trap 'reader_stop; app_kill; board_stop; prefix_for_desktop; xvfb_stop "$PREFIX"' EXIT
prefix_for_xvfb
clear_screen
start_boards
mkdir -p "$SHOT_DIR"
[[ $mode == guest ]] || rm -f "$SHOT_DIR"/run-*.png
SHOT_PREFIX=run-
[[ $mode != guest ]] || SHOT_PREFIX=run-usb-
start_panel
if [[ $mode == lone ]]; then show_without_simulation; else demonstrate; fi
app_wait_exit $((PANEL_MS / 2))
echo "kestrum.exe ended with exit code $APP_RC"
