#!/usr/bin/env bash
# The native kestrum-cli end to end against kernel-level boards: run as root in a guest whose
# kernel has dummy_hcd (scripts/guest.sh), with the Linux board server's USB gadgets as the
# boards, reached through usbhid and /dev/hidrawN as a real board is.
#   tests/native/linux_cli_usb.sh BUILD_LINUX DEBS
# Every command, two boards, a device that is no board, wrong-echo reports, a board that
# answers late, the boards' names (a serial number, and a port for a board without one), watch
# ended by SIGINT, SIGTERM and an unplug, standard output that can't be written (full, closed, a
# reader that has gone), the permission error of a user without access, kestrum-cli beside a
# running watch, watch on a board that sends only wrong-echo reports, and the Debian packages of
# DEBS (build_test_debs.sh) installed, upgraded, removed and purged. Prints "ok ..." or "FAIL ..."
# per check; exit code 1 when any failed.
set -uo pipefail
build=$(cd "${1:?usage: linux_cli_usb.sh BUILD_LINUX DEBS}" && pwd)
debs=$(cd "${2:?usage: linux_cli_usb.sh BUILD_LINUX DEBS}" && pwd)
cli=$build/cli/kestrum-cli
simboard=$build/simboard/simboard
work=$(mktemp -d)
session=cli-$$
source "$(dirname "$0")/../usb/gadget_lib.sh"
source "$(dirname "$0")/cli_output_lib.sh"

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
  dpkg -P libkestrum1 libkestrum-dev python3-kestrum kestrum-cli >/dev/null 2>&1
  rm -rf "$work" ${nobody_dir:+"$nobody_dir"}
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
serve_boards "$work/boards.conf" --record "$work/record"
for n in 0 1 2 3; do node[n]=$(board_node $n); done
[[ -c ${node[0]} && -c ${node[1]} && -c ${node[2]} && -c ${node[3]} ]] ||
  { fail "the four gadgets have hidraw nodes: $(ctl devices | tr '\n' ' ') $(cat "$work/boards.conf.err")"; exit 1; }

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

# Standard output that can't be written: exit code 4 with the cause, once there is something
# to print; what was asked of the board is done all the same.
full="kestrum-cli: standard output could not be written: No space left on device"
for command in "list" "config --board $b0" "configure --board $b0 --pullup off" \
               "io --board $b0" "watch --board $b0 --count 3" "watch --board $b0 --csv"; do
  read -ra words <<<"$command"
  "$cli" "${words[@]}" > /dev/full 2> "$work/err"
  expect "$command > /dev/full" "$?:$(cat "$work/err")" "4:$full"
done
# A closed standard output: the board's descriptor does not take its number, so the records
# don't go to the board as reports.
outputs() { grep -c "^[0-9]* 0 out " "$work/record"; }
before=$(outputs)
"$cli" io --board "$b0" >&- 2> "$work/err"
expect "io >&-" "$?:$(cat "$work/err")" \
  "4:kestrum-cli: standard output could not be written: Bad file descriptor"
expect "io >&- sends the board its one report" "$(($(outputs) - before))" 1

# A reader that has gone, with SIGPIPE left at its default or ignored: quiet, exit code 4 for a
# one-shot command and 0 for watch, also when the inputs stay the same and watch prints no
# more after its first record (watch | head -1).
for disposition in default ignore; do
  run_with_reader_gone "$disposition" "$cli" io --board "$b0"
  expect "io into a pipe whose reader has gone, SIGPIPE $disposition" "$rc:$(cat "$work/err")" "4:"
  run_with_reader_gone "$disposition" "$cli" watch --board "$b0"
  expect "watch into a pipe whose reader has gone, SIGPIPE $disposition" "$rc:$(cat "$work/err")" "0:"
  timeout 20 env --"$disposition"-signal=PIPE "$cli" watch --board "$b0" --interval 3600000 \
    2> "$work/err" | head -1 > "$work/first"
  expect "watch | head -1 ends, SIGPIPE $disposition" "${PIPESTATUS[0]}:$(cat "$work/err")" "0:"
  check "watch | head -1 gave the first record" grep -q "J1 input: " "$work/first"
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
# The build tree may lie where the other user can't look (a clone in /root): that user runs a
# copy of the program and of libkestrum.so.1 from a folder that every user may read.
nobody_dir=$(mktemp -d)
chmod 0755 "$nobody_dir"
cp "$cli" "$build"/lib/libkestrum.so.1 "$nobody_dir/"
chmod 0755 "$nobody_dir/kestrum-cli"
chmod 0644 "$nobody_dir/libkestrum.so.1"
as_nobody() {
  setpriv --reuid=65534 --regid=65534 --clear-groups \
    env LD_LIBRARY_PATH="$nobody_dir" "$nobody_dir/kestrum-cli" "$@"
}
listed=$(as_nobody list)
check "a user without access still sees the board in list" grep -q " ${node[0]}\$" <<<"$listed"
as_nobody io --board "$b0" > "$work/out" 2> "$work/err"
rc=$?
expect "a user without access: exit 1" "$rc" 1
check "the message names the node and the udev rule ($(cat "$work/err"))" \
  grep -q "board $b0 could not be opened: no permission to read and write ${node[0]}; install the kestrum-cli package, whose udev rule" "$work/err"

# ---- One program per board, and no hang on a board that only sends wrong-echo reports ----
b0=$(number_of "${node[0]}")
# Beside a running watch, every other kestrum-cli on the same board is refused (exit 1, and
# why), and none of their commands reaches the board: it gets only watch's.
recorded=$(wc -l < "$work/record")
"$cli" watch --board "$b0" --interval 20 > "$work/watch" 2> "$work/watch.err" &
pid=$!
for _ in $(seq 100); do [[ -s $work/watch ]] && break; sleep 0.05; done
for command in "io --j1 0x5A --j2 0x0A" "config" "configure --j1-dir 0x5A" "watch --count 1"; do
  run $command --board "$b0"
  expect "$command beside a running watch: exit 1 and why" "$rc:$out:$err" \
    "1::kestrum-cli: board $b0 is in use by another program"
done
check "watch went on meanwhile" kill -0 $pid
kill -s INT $pid
wait $pid
expect "that watch ends on SIGINT with 0" "$?:$(cat "$work/watch.err")" "0:"
expect "the board got only watch's commands meanwhile" \
  "$(tail -n +$((recorded + 1)) "$work/record" | awk '$2 == 0 && $3 == "out" && $4 !~ /^002001ff020f/' | head -3)" ""

# A board that answers once, then sends only wrong-echo reports, every 5 ms, without end
# (tests/usb/uhid_board, a HID device through /dev/uhid): SIGINT and SIGTERM end watch within
# the exchange's one-second bound, with exit code 3 as for a board that stopped answering.
modprobe_any uhid
for signal in INT TERM; do
  "$build/tests/usb/uhid_board" --answers 1 --stray-ms 5 > "$work/uhid" 2> "$work/uhid.err" &
  device=$!
  for _ in $(seq 100); do [[ -s $work/uhid ]] && break; sleep 0.05; done
  unode=$(head -1 "$work/uhid")
  number=$(number_of "$unode")
  "$cli" watch --board "$number" --interval 1 > "$work/watch" 2> "$work/watch.err" &
  pid=$!
  for _ in $(seq 100); do [[ -s $work/watch ]] && break; sleep 0.05; done
  sleep 0.2   # into the exchange that gets no reply
  kill -s "$signal" $pid
  start=$(date +%s%N)
  while kill -0 $pid 2>/dev/null && (($(date +%s%N) - start < 4000000000)); do sleep 0.05; done
  ms=$((($(date +%s%N) - start) / 1000000))
  kill -0 $pid 2>/dev/null && kill -s KILL $pid
  wait $pid
  rc=$?
  expect "SIG$signal ends watch among endless wrong-echo reports: exit 3 and why" \
    "$rc:$(cat "$work/watch.err")" "3:kestrum-cli: board $number did not answer"
  check "SIG$signal ends it within 3 s ($ms ms)" [ "$ms" -lt 3000 ]
  kill $device
  wait $device
  check "the device sent wrong-echo reports ($(cat "$work/uhid.err"))" \
    grep -q "2 output reports received, [0-9][0-9]* wrong-echo" "$work/uhid.err"
done
# ---- end of the block ----

# The Debian packages (made on the host by build_test_debs.sh: DEBS/1 and, one revision later,
# DEBS/2) installed, upgraded, and removed and purged with dpkg. After the install and the upgrade
# udev's rule tags the boards' nodes uaccess, the installed kestrum-cli and Python module list
# the boards; after the removal the postrm has had udev apply its rules again and the tag is
# gone from the nodes' current tags (TAGS keeps every tag a device ever had); after the purge
# nothing of the packages is left. Prints how long the package part took.
packages=(libkestrum1 libkestrum-dev python3-kestrum kestrum-cli)
# The guest's root is an overlay that goes with it: man-db's index, slow under emulation, is
# left as it was.
rm -f /var/lib/man-db/auto-update
package_start=$(date +%s%N)
current_tags_of() { udevadm info -q property -n "$1" 2>/dev/null | sed -n 's/^CURRENT_TAGS=//p'; }
# The nodes that must and must not carry the tag now, as udev's current tags say.
check_uaccess() {   # check_uaccess WHEN yes|no
  local wanted=$2 n tags
  udevadm settle --timeout=30
  for n in 0 1; do
    tags=$(current_tags_of "${node[n]}")
    if [[ $tags == *:uaccess:* ]]; then got=yes; else got=no; fi
    expect "$1: udev's current tags of board $n's node ($tags) hold uaccess" "$got" "$wanted"
  done
  tags=$(current_tags_of "${node[2]}")
  check "$1: the device that is no board is not tagged ($tags)" [ "${tags/:uaccess:/}" == "$tags" ]
}
# Runs dpkg with ARGS while udevadm monitor logs udev's hidraw events, and checks that the
# maintainer scripts had udev apply its rules to board 0's node (a change event) or not.
dpkg_watched() {   # dpkg_watched WHAT yes|no DPKG_ARGS...
  local what=$1 wanted=$2 monitor
  shift 2
  udevadm monitor --udev --subsystem-match=hidraw > "$work/events" 2>&1 &
  monitor=$!
  for _ in $(seq 100); do grep -q '^UDEV - ' "$work/events" && break; sleep 0.05; done
  check "$what" dpkg "$@"
  udevadm settle --timeout=30
  kill $monitor; wait $monitor 2>/dev/null
  if grep -q " change .*/hidraw/$(basename "${node[0]}") (hidraw)" "$work/events"; then got=yes; else got=no; fi
  expect "$what: udev applied its rules to board 0's node again" "$got" "$wanted"
}
versions() { dpkg-query -W -f '${Version} ${db:Status-Abbrev}\n' "${packages[@]}" 2>/dev/null | sort -u | tr -s ' '; }
# The four of kestrum-cli; kestrumd's package has a guest test of its own (linux.usb.daemon).
debs_of() { local package; for package in "${packages[@]}"; do echo "$debs/$1/${package}_"*.deb; done; }
owned_files=$(for deb in $(debs_of 1); do dpkg-deb -c "$deb" | awk '$1 !~ /^d/ {print substr($6, 2)}'; done)

first=$(dpkg-deb -f "$(ls "$debs"/1/kestrum-cli_*.deb)" Version)
second=$(dpkg-deb -f "$(ls "$debs"/2/kestrum-cli_*.deb)" Version)
dpkg_watched "dpkg -i installs the four packages" yes -i $(debs_of 1)
expect "all four are installed at $first" "$(versions)" "$first ii "
expect "the installed kestrum-cli lists the three boards" "$(/usr/bin/kestrum-cli list | wc -l)" 3
expect "the installed Python module lists the three boards" \
  "$(cd / && python3 -c 'import kestrum; print(len(kestrum.list_boards()))')" 3
check_uaccess "after the install" yes

dpkg_watched "dpkg -i upgrades them to $second" yes -i $(debs_of 2)
expect "all four are at $second" "$(versions)" "$second ii "
check "the upgrade put in the new files (kestrum-cli's changelog names $second)" \
  grep -qF "($second)" <(gzip -dc /usr/share/doc/kestrum-cli/changelog.Debian.gz | head -1)
expect "the upgraded kestrum-cli lists the three boards" "$(/usr/bin/kestrum-cli list | wc -l)" 3
check_uaccess "after the upgrade" yes

# One dpkg run removes and purges (each run reads dpkg's whole database, seconds under
# emulation); the postrm's removal step is the one that has udev apply its rules.
dpkg_watched "dpkg -P removes and purges them" yes -P "${packages[@]}"
check_uaccess "after the removal" no
expect "dpkg knows none of the four after the purge" "$(versions)" ""
left=$(for file in $owned_files; do [[ -e $file || -L $file ]] && echo "$file"; done
       ls -d /usr/share/doc/{libkestrum1,libkestrum-dev,python3-kestrum,kestrum-cli} \
          /var/lib/dpkg/info/{libkestrum1,libkestrum-dev,python3-kestrum,kestrum-cli}[.:]* \
          /usr/lib/python3/dist-packages/__pycache__/kestrum.* 2>/dev/null)
expect "nothing is left of them (their files, doc folders, dpkg's files, byte code)" "$left" ""
echo "the package part took $((($(date +%s%N) - package_start) / 1000000)) ms"
exit $failed
