#!/usr/bin/env bash
# The e2e scenarios by the kernel's way in (WAY usb), all of one build in one guest:
#   usb_scenarios.sh run ROOT ARCH RESULTS     boots the guest (scripts/guest.sh) and runs every
#                                              scenario there, writing RESULTS/NAME.log and
#                                              RESULTS/NAME.rc (the scenario's exit code); then
#                                              makes the screens it kept PNG screenshots
#   usb_scenarios.sh result RESULTS NAME       one scenario's outcome: its log, and its exit
#                                              code (1 when it has none: it did not run)
#   usb_scenarios.sh guest ROOT ARCH [NAME..]  in the guest: the Xvfb display, the Wine session
#                                              and the scenarios (all, or those named), one
#                                              after the other
set -uo pipefail
here=$(cd "$(dirname "$0")" && pwd)
mode=$1
shift
case $mode in
  run)
    root=$1 arch=$2 results=$3
    # No outcome of an earlier run may pass for this one's.
    rm -rf "$results"
    mkdir -p "$results"
    "$root/scripts/guest.sh" --results "$results" --timeout 3000 -- \
      bash "$here/usb_scenarios.sh" guest "$root" "$arch"
    rc=$?
    ROOT=$root ARCH=$arch BUILD=$root/build/$arch PREFIX=
    source "$here/lib.sh"
    screenshots_to_png "$results/screenshots"
    exit $rc
    ;;
  result)
    results=$1 name=$2
    [[ -f $results/$name.rc ]] || {
      echo "FAIL $name did not run in the guest; its output:"
      tail -40 "$results/output" 2>/dev/null
      exit 1
    }
    rc=$(cat "$results/$name.rc")
    if [[ $rc == 0 ]]; then grep -v '^skip' "$results/$name.log" | tail -3; else cat "$results/$name.log"; fi
    exit "$rc"
    ;;
  guest)
    root=$1 arch=$2
    shift 2
    results=$GUEST_RESULTS
    ROOT=$root ARCH=$arch BUILD=$root/build/$arch PREFIX=$GUEST_PREFIX
    source "$root/scripts/xvfb.sh"
    source "$here/lib.sh"
    # The screen a file, so that a scenario's screenshots are copies of it (lib.sh, screenshot).
    xvfb_start "$GUEST_PREFIX" "$(mktemp -d)"
    # kestrum.exe's windows unmanaged for the whole batch (lib.sh, prefix_for_xvfb).
    prefix_for_xvfb
    scenarios=${*:-$(awk -F'\t' '/^[a-z_]+\t/ { print $1 }' "$here/scenarios.tsv" | awk '!seen[$0]++')}
    for name in $scenarios; do
      # A scenario unplugs its boards one at a time (lib.sh, usb_boards_unplug); should Wine
      # still hold a gone board's node, the next scenario gets a Wine session of its own.
      if hidraw_held; then
        echo "a gone board's node is still held: a new Wine session for $name"
        wine_session_restart "$GUEST_PREFIX"
        prefix_for_xvfb
      fi
      start=$(date +%s)
      E2E_PREFIX_READY=1 E2E_SHOT_DIR=$results/screenshots bash "$here/e2e.sh" "$arch" usb "$name" "$root/build/$arch" \
        "$GUEST_PREFIX" > "$results/$name.log" 2>&1
      rc=$?
      echo "$rc" > "$results/$name.rc"
      echo "$name: exit code $rc in $(($(date +%s) - start)) s"
    done
    prefix_for_desktop
    ;;
  *) echo "usage: usb_scenarios.sh run|result|guest ..." >&2; exit 2 ;;
esac
