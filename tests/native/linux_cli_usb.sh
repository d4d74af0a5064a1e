#!/usr/bin/env bash
# The native kestrum-cli end to end against kernel-level boards: run as root in a guest whose
# kernel has dummy_hcd (scripts/guest.sh), with the Linux board server's USB gadgets as the
# boards, reached through usbhid and /dev/hidrawN as a real board is.
#   tests/native/linux_cli_usb.sh BUILD_LINUX
# Every command, two boards, a device that is no board, wrong-echo reports, a board that
# answers late, the boards' names (a serial number, and a port for a board without one), watch ended by SIGINT, SIGTERM and an unplug, the permission error of a user
# without access, and the Debian package installed and listing the boards. Prints "ok ..." or
# "FAIL ..." per check; exit code 1 when any failed.
set -uo pipefail
build=$(cd "${1:?usage: linux_cli_usb.sh BUILD_LINUX}" && pwd)
cli=$build/cli/kestrum-cli
simboard=$build/simboard/simboard
work=$(mktemp -d)
session=cli-$$
source "$(dirname "$0")/../usb/gadget_lib.sh"

expect() {   # expect WHAT GOT WANTED
  if [[ $2 == "$3" ]]; then ok "$1"; else fail "$1: got '$2', wanted '$3'"; fi
}
board_node() { ctl devices | awk -v n="$1" '$1 == n { print $2 }'; }
# Runs kestrum-cli with ARGS; its standard output in $out, standard error in $err, code in $rc.
run() {
  "$cli" "$@" > "$work/out" 2> "$work/err"
  rc=$?
  out=$(cat "$work/out")
  err=$(cat "$work/err")
}
# The number kestrum-cli gives the board whose node is NODE, from its list.
number_of() { "$cli" list | awk -v node="$1" '$NF == node { print $1 }'; }

cleanup() {
  ctl quit >/dev/null 2>&1
  [[ -n ${server:-} ]] && wait "$server" 2>/dev/null
  dpkg -r kestrum-cli >/dev/null 2>&1
  rm -rf "$work"
}
trap cleanup EXIT

load_gadget_modules 6 || { fail "the gadget modules load"; exit 1; }

# Boards 0, 1 and 3; device 2 is no board.
cat > "$work/boards.conf" <<'CONF'
board pullup=0x00 j1dir=0xF0 j2dir=0x0C j1_drive=0xF0 j1_level=0xA0 serial=C1
board pid=0x0121 bad_echo=3 serial=
board vid=0x046D pid=0xC077 serial=C3
board delay_ms=300 serial=C4
CONF
"$simboard" serve "$session" --usb --config "$work/boards.conf" --record "$work/record" \
  2> "$work/server.err" &
server=$!
for _ in $(seq 100); do [[ $(ctl devices 2>/dev/null | wc -l) == 4 ]] && break; sleep 0.1; done
for n in 0 1 2 3; do node[n]=$(board_node $n); done
for _ in $(seq 50); do [[ -c ${node[0]} && -c ${node[1]} && -c ${node[3]} ]] && break; sleep 0.1; done
[[ -c ${node[0]} && -c ${node[1]} && -c ${node[2]} && -c ${node[3]} ]] ||
  { fail "the four gadgets have hidraw nodes: $(ctl devices | tr '\n' ' ') $(cat "$work/server.err")"; exit 1; }

# list: the three boards, in the order of their sysfs paths, the device that is no board not.
run list
expected=$(for n in 0 1 3; do
  echo "$(readlink -f "/sys/class/hidraw/$(basename "${node[n]}")") ${node[n]}"
done | sort | awk '{ print $2 }')
expect "list exits 0" "$rc" 0
expect "list shows the three boards' nodes in sysfs order" "$(awk '{ print $NF }' <<<"$out")" "$expected"
expect "list numbers them from 0" "$(awk '{ print $1 }' <<<"$out" | tr '\n' ' ')" "0 1 2 "
expect "list tells board 0's IDs" "$(grep " ${node[0]}\$" <<<"$out" | cut -d' ' -f2,3)" "0x1352 0x0120"
expect "list tells board 1's IDs" "$(grep " ${node[1]}\$" <<<"$out" | cut -d' ' -f2,3)" "0x1352 0x0121"
b0=$(number_of "${node[0]}") b1=$(number_of "${node[1]}") late=$(number_of "${node[3]}")

# Names: board 0's serial number; board 1 has none, so usb- and the port path of its USB
# device, which a replug on the same controller keeps and a move to another one changes.
usb_port() { basename "$(dirname "$(dirname "$(readlink -f "/sys/class/hidraw/$(basename "$1")/device")")")"; }
name_of() { "$cli" list | awk -v node="$1" '$NF == node { print $4 }'; }
expect "board 0 is named by its serial number" "$(name_of "${node[0]}")" "C1"
expect "board 1, without one, by its port" "$(name_of "${node[1]}")" "usb-$(usb_port "${node[1]}")"
port_name=$(name_of "${node[1]}")
run io --board "$port_name"
expect "io by a port's name" "$rc:$err" "0:"
grep -q "^[0-9]* 1 out 002001ff020f" "$work/record" || fail "board 1 got io by its name"
for how in "" moved; do
  ctl replug 1 $how >/dev/null
  for _ in $(seq 100); do node[1]=$(board_node 1); [[ -c ${node[1]} && -n $(name_of "${node[1]}") ]] && break; sleep 0.1; done
  if [[ -z $how ]]; then
    expect "a replug keeps the port's name" "$(name_of "${node[1]}")" "$port_name"
  else
    moved=$(name_of "${node[1]}")
    check "a move to another port changes it ($port_name, then $moved)" \
      bash -c "[[ '$moved' == usb-* && '$moved' != '$port_name' ]]"
  fi
done
b1=$(number_of "${node[1]}") b0=$(number_of "${node[0]}") late=$(number_of "${node[3]}")

run config --board "$b0"
expect "config" "$rc:$out" "0:J1 direction: 0xf0(11110000)
J2 direction: 0x0c(00001100)
Pull-ups: on"

run io --board "$b0" --j1 0x05 --j2 0b0011
expect "io: driven inputs and output levels read back" "$rc:$out" "0:J1 input: 0xa5(10100101)
J2 input: 0x0f(00001111)"
grep -q "^[0-9]* 0 out 00200105020300" "$work/record" ||
  fail "the board received the port command with both levels ($(grep ' 0 out' "$work/record" | tail -1))"

run io --board "$b1"
expect "io past three wrong-echo reports" "$rc:$err" "0:"
start=$(date +%s%N)
run io --board "$late"
ms=$((($(date +%s%N) - start) / 1000000))
expect "io on a board that answers after 300 ms" "$rc:$err" "0:"
check "that io took the board's 300 ms ($ms ms)" [ "$ms" -ge 300 ]

run configure --board "$b0" --j1-dir 0x33 --j2-dir 0x05 --pullup off
expect "configure" "$rc:$out" "0:J1 direction: 0x33(00110011)
J2 direction: 0x05(00000101)
Pull-ups: off
The board takes this configuration after it has been unplugged and plugged in again."
run config --board "$b0"
expect "the written configuration is not in effect before the replug" "$(head -1 <<<"$out")" \
  "J1 direction: 0xf0(11110000)"
ctl replug 0 >/dev/null
for _ in $(seq 100); do node[0]=$(board_node 0); [[ -c ${node[0]} ]] && number_of "${node[0]}" >/dev/null && break; sleep 0.1; done
for _ in $(seq 50); do b0=$(number_of "${node[0]}"); [[ -n $b0 ]] && break; sleep 0.1; done
run config --board "$b0"
expect "after the replug config shows what configure wrote" "$rc:$out" "0:J1 direction: 0x33(00110011)
J2 direction: 0x05(00000101)
Pull-ups: off"

run watch --board "$b0" --count 5 --interval 10 --csv
expect "watch --count 5 --csv: the header and one record" "$rc:$(wc -l <<<"$out")" "0:2"
expect "watch's CSV header" "$(head -1 <<<"$out")" "time,j1_input,j2_input"

# Two boards watched at once.
"$cli" watch --board "$b0" --count 20 --interval 5 > "$work/w0" 2>&1 & w0=$!
"$cli" watch --board "$b1" --count 20 --interval 5 > "$work/w1" 2>&1 & w1=$!
wait $w0; r0=$?
wait $w1; r1=$?
expect "two boards watched at once both end with 0" "$r0 $r1" "0 0"

# watch ends on SIGINT and SIGTERM after the exchange under way, with exit code 0.
for signal in INT TERM; do
  "$cli" watch --board "$b0" --interval 50 > "$work/watch" 2> "$work/watch.err" &
  pid=$!
  for _ in $(seq 100); do [[ -s $work/watch ]] && break; sleep 0.05; done
  kill -s "$signal" $pid
  start=$(date +%s%N)
  wait $pid
  rc=$?
  ms=$((($(date +%s%N) - start) / 1000000))
  expect "SIG$signal ends watch with 0" "$rc:$(cat "$work/watch.err")" "0:"
  check "SIG$signal ends watch within 500 ms ($ms ms)" [ "$ms" -lt 500 ]
done

# An unplug while watch polls: exit 3 with the board's number told.
"$cli" watch --board "$b0" --interval 20 > "$work/watch" 2> "$work/watch.err" &
pid=$!
for _ in $(seq 100); do [[ -s $work/watch ]] && break; sleep 0.05; done
ctl unplug 0 >/dev/null
wait $pid
rc=$?
expect "an unplug ends watch with 3" "$rc:$(cat "$work/watch.err")" "3:kestrum-cli: board $b0 did not answer"
ctl plug 0 >/dev/null

# A user without access to the node: the board is listed, opening it fails and says how.
for _ in $(seq 100); do node[0]=$(board_node 0); [[ -c ${node[0]} ]] && [[ -n $(number_of "${node[0]}") ]] && break; sleep 0.1; done
b0=$(number_of "${node[0]}")
chmod 0600 "${node[0]}"
as_nobody() { setpriv --reuid=65534 --regid=65534 --clear-groups "$cli" "$@"; }
listed=$(as_nobody list)
check "a user without access still sees the board in list" grep -q " ${node[0]}\$" <<<"$listed"
as_nobody io --board "$b0" > "$work/out" 2> "$work/err"
rc=$?
expect "a user without access: exit 1" "$rc" 1
check "the message names the node and the udev rule ($(cat "$work/err"))" \
  grep -q "board $b0 could not be opened: no permission to read and write ${node[0]}; install the kestrum-cli package, whose udev rule" "$work/err"

# The Debian package installs, its udev rule tags the boards' nodes uaccess, and its
# kestrum-cli lists the boards.
cpack --config "$build/CPackConfig.cmake" -B "$work/deb" -D CPACK_OUTPUT_FILE_PREFIX="$work/deb" >/dev/null
deb=$(ls "$work"/deb/kestrum-cli_*.deb 2>/dev/null | head -1)
if [[ -z $deb ]]; then
  fail "cpack makes the Debian package"
else
  # The guest's root is an overlay that goes with it: man-db's index, slow under emulation,
  # is left as it was.
  rm -f /var/lib/man-db/auto-update
  check "dpkg -i installs the package" dpkg -i "$deb"
  expect "the installed kestrum-cli lists the three boards" "$(/usr/bin/kestrum-cli list | wc -l)" 3
  # The tags udev gave a node once the package's postinst had it apply the rules again; udev's
  # own test run prints them in another form on each systemd release.
  udevadm settle --timeout=30
  tags_of() { udevadm info -q property -n "$1" 2>/dev/null | sed -n 's/^TAGS=//p'; }
  check "udev tags board 0's node uaccess ($(tags_of "${node[0]}"))" \
    grep -q ':uaccess:' <<<"$(tags_of "${node[0]}")"
  check "udev tags board 1's node (product 0x0121) uaccess" \
    grep -q ':uaccess:' <<<"$(tags_of "${node[1]}")"
  check "udev does not tag the device that is no board ($(tags_of "${node[2]}"))" \
    bash -c "! grep -q ':uaccess:' <<<'$(tags_of "${node[2]}")'"
fi
exit $failed
