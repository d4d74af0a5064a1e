#!/usr/bin/env bash
# The boards as USB gadgets, checked from the host side of the same kernel: run as root in a
# guest whose kernel has dummy_hcd (scripts/guest.sh).
#   tests/usb/gadget_check.sh BUILD_LINUX
# BUILD_LINUX is the native build tree (build/linux). Loads the gadget modules when they are
# missing, starts the Linux board server with --usb, and checks through /dev/hidrawN what a
# program on the host would see: the boards and a device that is no board enumerate with
# their IDs, the three commands answer, wrong-echo reports and a late answer, a late reply's
# place before the next command's, unasked reports (stray_ms) around a reply, an OUT side that
# takes nothing (stall_out) and the host's write that then fails, on the HID function and on
# FunctionFS, a configuration written that takes effect after the replug, unplug and replug,
# the record, and that the server leaves no gadget behind. Prints "ok ..." or "FAIL ..." per
# check (with the stalled writes' times); exit code 1 when any failed.
set -uo pipefail
build=$(cd "${1:?usage: gadget_check.sh BUILD_LINUX}" && pwd)
simboard=$build/simboard/simboard
exchange=$build/tests/usb/hidraw_exchange
gadgets=/sys/kernel/config/usb_gadget
work=$(mktemp -d)
session=check-$$

source "$(dirname "$0")/gadget_lib.sh"

# The bytes of a 64-byte command: the code, then pairs INDEX=VALUE (hex), the echo at 63.
command_bytes() {
  local -a bytes
  local i pair
  for ((i = 0; i < 64; i++)); do bytes[i]=00; done
  bytes[0]=$1
  shift
  for pair in "$@"; do bytes[${pair%%=*}]=${pair#*=}; done
  echo "${bytes[@]}"
}

# Byte I (0-based) of a hex report line.
byte_of() { echo "${1:$((2 * $2)):2}"; }

board_node() { ctl devices | awk -v n="$1" '$1 == n { print $2 }'; }

hid_id_of() { grep '^HID_ID=' "/sys/class/hidraw/$(basename "$1")/device/uevent" | cut -d= -f2; }

# The echo bytes of hex report lines, in one line.
echoes_of() { local line; for line in $1; do byte_of "$line" 63; done | tr '\n' ' '; }

# The replies board N has made that have not gone out yet.
unsent() { ctl state "$1" | sed -n 's/.* unsent=\([0-9]*\).*/\1/p'; }

# How many output reports board N has taken.
outs_of() { ctl record "$1" | grep -c "^[0-9]* $1 out "; }

# Checks that stray_ms=20 on board N sends unasked reports before, among and after a reply,
# then turns it off.
check_strays() {   # check_strays N NODE WHAT
  ctl set "$1" stray_ms=20 >/dev/null
  local replies echoes around
  replies=$("$exchange" "$2" --before 400 --until-echo --after 400 $(command_bytes 20 63=33) \
            2>/dev/null)
  echoes=$(echoes_of "$replies")
  around=$(awk -v e=33 '{ n = 0; for (i = 1; i <= NF; i++) { if ($i == e) { print n; n = 0 }
                           else if ($i == "5a") n++ } print n }' <<<"$echoes" | tr '\n' ' ')
  check "stray_ms=20 on $3: unasked reports before and after the reply (${around% }: $(wc -w <<<"$echoes") reports)" \
    [ "$(awk 'NF == 2 && $1 >= 5 && $2 >= 5 { print "yes" }' <<<"$around")" = yes ]
  check "the server answers meanwhile" ctl state "$1"
  ctl set "$1" stray_ms=0 >/dev/null
}

# Checks that stall_out=1 on board N stops its OUT side: the host's writes back up until one
# fails, nothing is taken, and after stall_out=0 the board takes what was written and answers.
check_stall() {   # check_stall N NODE WHAT
  local before writes taken failed_ms failed_with reply
  ctl set "$1" stall_out=1 >/dev/null
  before=$(outs_of "$1")
  writes=$("$exchange" "$2" --writes 8 $(command_bytes 20 63=44))
  echo "$writes" | sed 's/^/  /'
  taken=$(awk '$4 ~ /^[0-9]+$/' <<<"$writes" | wc -l)
  read -r failed_ms failed_with < <(awk '$4 !~ /^[0-9]+$/ { print $3, $4 }' <<<"$writes")
  check "stall_out on $3: after $taken writes a write blocks ${failed_ms:-no} ms, then fails (${failed_with:-})" \
    [ "${failed_ms:-0}" -ge 1000 ]
  check "stall_out on $3: the board takes nothing" [ "$(outs_of "$1")" = "$before" ]
  ctl set "$1" stall_out=0 >/dev/null
  for _ in $(seq 50); do [[ $(outs_of "$1") == $((before + taken)) ]] && break; sleep 0.1; done
  check "stall_out=0 on $3: the board takes the $taken written before" \
    [ "$(outs_of "$1")" = $((before + taken)) ]
  reply=$("$exchange" "$2" --until-echo $(command_bytes 20 63=55) 2>/dev/null | tail -1)
  check "and answers again" [ "$(byte_of "$reply" 63)" = 55 ]
}

cleanup() {
  ctl quit >/dev/null 2>&1
  [[ -n ${server:-} ]] && wait "$server" 2>/dev/null
  rm -rf "$work"
}
trap cleanup EXIT

load_gadget_modules 8 || { fail "the gadget modules load"; exit 1; }

cat > "$work/boards.conf" <<'EOF'
board pullup=0x00 j1dir=0xF0 j2dir=0x0C j1_drive=0xF0 j1_level=0xA0 serial=A1
board pid=0x0121 version=0x0200 bad_echo=3 serial=A2
board vid=0x046D pid=0xC077 serial=A3
board delay_ms=300 serial=A4
EOF
if ! serve_boards "$work/boards.conf" --record "$work/record"; then
  fail "the server comes up with four gadgets: $(cat "$work/boards.conf.err")"
  exit 1
fi
ok "the server comes up with four gadgets"

declare -a node
for n in 0 1 2 3; do
  node[n]=$(board_node $n)
  [[ -c ${node[n]} ]] || fail "board $n has no hidraw node (devices: $(ctl devices | tr '\n' ' '))"
done
check "board 0 enumerates as 1352:0120" [ "$(hid_id_of "${node[0]}")" = 0003:00001352:00000120 ]
check "board 1 enumerates as 1352:0121" [ "$(hid_id_of "${node[1]}")" = 0003:00001352:00000121 ]
check "the device that is no board enumerates as 046D:C077" \
  [ "$(hid_id_of "${node[2]}")" = 0003:0000046D:0000C077 ]
check "four gadgets in configfs" [ "$(ls -d $gadgets/kestrum-"$session"-* | wc -l)" = 4 ]

# Port I/O: J1 outputs 0x05 on the low lines (outputs), inputs high nibble driven 0xA0.
reply=$("$exchange" "${node[0]}" $(command_bytes 20 2=05 4=03 63=5a) 2>/dev/null)
check "port I/O answers with the code" [ "$(byte_of "$reply" 0)" = 20 ]
check "port I/O: J1 reads 0xA5 (driven inputs, output levels)" [ "$(byte_of "$reply" 1)" = a5 ]
check "port I/O: J2 reads 0x0F (pull-ups on inputs 2 and 3, outputs 0x03)" \
  [ "$(byte_of "$reply" 2)" = 0f ]
check "port I/O echoes command byte 63" [ "$(byte_of "$reply" 63)" = 5a ]
check "the reply is 64 bytes" [ ${#reply} = 128 ]

reply=$("$exchange" "${node[0]}" $(command_bytes f8) 2>/dev/null)
check "read configuration: pull-up 0x00, J1 0xF0, J2 0x0C" \
  [ "$(byte_of "$reply" 2)$(byte_of "$reply" 5)$(byte_of "$reply" 6)" = 00f00c ]

reply=$("$exchange" "${node[0]}" $(command_bytes f9 2=01 5=33 6=05) 2>/dev/null)
check "write configuration answers" [ "$(byte_of "$reply" 0)" = f9 ]
reply=$("$exchange" "${node[0]}" $(command_bytes f8) 2>/dev/null)
check "a configuration written is not in effect before the replug" \
  [ "$(byte_of "$reply" 2)$(byte_of "$reply" 5)$(byte_of "$reply" 6)" = 00f00c ]

# Wrong-echo reports before the reply: three strays, then the reply with the right echo.
replies=$("$exchange" "${node[1]}" --reports 4 $(command_bytes 20 63=11) 2>/dev/null)
echoes=$(for line in $replies; do byte_of "$line" 63; done | tr '\n' ' ')
check "bad_echo=3: three wrong echoes, then the reply ($echoes)" \
  [ "$(echo "$echoes" | awk '{ print ($1 != "11" && $2 != "11" && $3 != "11" && $4 == "11") }')" = 1 ]

# The device that is no board runs the same model.
reply=$("$exchange" "${node[2]}" $(command_bytes f8) 2>/dev/null)
check "the device that is no board answers" [ "$(byte_of "$reply" 0)" = f8 ]

"$exchange" "${node[3]}" $(command_bytes 20) > /dev/null 2> "$work/delay"
ms=$(sed -n 's/^ms=//p' "$work/delay")
check "delay_ms=300: the reply comes after ${ms:-no} ms" [ "${ms:-0}" -ge 300 ]
"$exchange" "${node[3]}" --timeout 150 $(command_bytes 20) > /dev/null 2>&1
check "delay_ms=300: no reply within 150 ms" [ $? -ne 0 ]

# A late reply: the program gives up on A after a second; the board answers A at 1.5 s (its
# delay, set to 0 once A came, leaves that time alone) and B behind it at once. Holding the
# node open, the program either sees A's reply waiting before it writes B (--next 2000: what a
# drain before each command meets), or writes B while A's is held back and meets A's first.
for wait_ms in 2000 0; do
  ctl set 3 delay_ms=1500 >/dev/null
  before=$(outs_of 3)
  "$exchange" "${node[3]}" --until-echo --timeout 1000 $(command_bytes 20 63=0a) \
    --next "$wait_ms" $(command_bytes 20 63=0b) > "$work/late" 2> "$work/late.err" &
  late=$!
  for _ in $(seq 50); do (($(outs_of 3) > before)) && break; sleep 0.05; done
  ctl set 3 delay_ms=0 >/dev/null
  check "late reply, B after ${wait_ms} ms: A's reply is held back after delay_ms=0" \
    [ "$(unsent 3)" = 1 ]
  wait "$late"
  check "late reply: exit code 0 for B's exchange" [ $? = 0 ]
  check "late reply: no reply to A within the program's second" \
    grep -q 'none with the echo within 1000 ms' "$work/late.err"
  waiting=$(sed -n 's/^waiting=//p' "$work/late.err")
  ms=$(sed -n 's/^ms=//p' "$work/late.err" | tail -1)
  echoes=$(echoes_of "$(cat "$work/late")")
  if [[ $wait_ms != 0 ]]; then
    check "late reply: A's reply is waiting before B is written" [ "$waiting" = 1 ]
    check "late reply: B is answered at once (${ms:-no} ms)" [ "${ms:-9999}" -lt 1000 ]
  else
    check "late reply: B is written while A's reply is held back" [ "$waiting" = 0 ]
    check "late reply: B's reply comes behind A's, at A's time (${ms:-no} ms after B)" \
      [ "${ms:-0}" -ge 300 ]
  fi
  check "late reply: A's reply first, then B's ($echoes)" \
    [ "$(awk '{ print $(NF - 1), $NF }' <<<"$echoes")" = "0a 0b" ]
done

check_strays 0 "${node[0]}" "board 0 (HID function)"
check_stall 2 "${node[2]}" "board 2 (HID function)"

# Unplug removes the node; replug brings the board back with the configuration written.
unplugged=${node[0]}
check "unplug 0" ctl unplug 0
check "unplug removes board 0's hidraw node" [ ! -e "$unplugged" ]
check "devices no longer lists board 0" [ -z "$(board_node 0)" ]
check "plug 0" ctl plug 0
node[0]=$(board_node 0)
check "plug brings board 0's hidraw node back" [ -c "${node[0]}" ]
reply=$("$exchange" "${node[0]}" $(command_bytes f8) 2>/dev/null)
check "after the replug the written configuration is in effect (0x01 0x33 0x05)" \
  [ "$(byte_of "$reply" 2)$(byte_of "$reply" 5)$(byte_of "$reply" 6)" = 013305 ]
check "replug 1" ctl replug 1
node[1]=$(board_node 1)
reply=$("$exchange" "${node[1]}" --reports 4 $(command_bytes 20) 2>/dev/null | tail -1)
check "board 1 answers after its replug" [ "$(byte_of "$reply" 0)" = 20 ]

# A setting that only the stand-ins make is refused with the reason.
why=$(ctl set 0 detail_fail=1 2>&1)
check "detail_fail is refused on a USB board ($why)" [ "${why#error }" != "$why" ]

# The record: each output report (report ID first), the unplug and the plug.
check "the record holds board 0's port I/O report" \
  grep -q '^[0-9]* 0 out 00200005000300' "$work/record"
check "the record holds the unplug and the plug of board 0" \
  bash -c "grep -q '^[0-9]* 0 unplug\$' '$work/record' && grep -q '^[0-9]* 0 plug\$' '$work/record'"
check "the record command shows the same lines" \
  [ "$(ctl record 0 | wc -l)" = "$(grep -c '^[0-9]* 0 ' "$work/record")" ]

check "quit" ctl quit
wait "$server"
server=
check "no gadget left in configfs" [ -z "$(ls -d $gadgets/kestrum-"$session"-* 2>/dev/null)" ]
check "no hidraw node of the boards left" [ ! -e "${node[0]}" ]

# Six at once, five boards of both kinds and another device, with the server ending when its
# parent does. The kernel's HID function serves four gadgets: the last two are FunctionFS's.
: > "$work/six.conf"
for n in 0 1 2 3; do echo "board pid=0x012$((n % 2)) serial=B$n" >> "$work/six.conf"; done
echo "board bad_echo=2 delay_ms=300 j1dir=0x0F serial=B4" >> "$work/six.conf"
echo "board vid=0x1352 pid=0x0200 serial=B5" >> "$work/six.conf"
sleep 600 &
parent=$!
serve_boards "$work/six.conf" --parent "$parent"
check "six gadgets come up" [ "$(ctl devices | wc -l)" = 6 ] || cat "$work/six.conf.err"
for n in 0 1 2 3 4 5; do node[n]=$(board_node $n); done
check "each of the six has its own hidraw node" \
  [ "$(printf '%s\n' "${node[@]:0:6}" | sort -u | grep -c hidraw)" = 6 ]
check "the sixth is 1352:0200" [ "$(hid_id_of "${node[5]}")" = 0003:00001352:00000200 ]
reply=$("$exchange" "${node[3]}" $(command_bytes 20 63=44) 2>/dev/null)
check "the fourth board answers" [ "$(byte_of "$reply" 63)" = 44 ]
replies=$("$exchange" "${node[4]}" --reports 3 $(command_bytes 20 2=a0 63=22) 2> "$work/delay")
ms=$(sed -n 's/^ms=//p' "$work/delay")
echoes=$(for line in $replies; do byte_of "$line" 63; done | tr '\n' ' ')
check "the fifth board (FunctionFS) answers after ${ms:-no} ms, two wrong echoes first ($echoes)" \
  [ "${ms:-0}" -ge 300 -a "$(echo "$echoes" | awk '{ print ($1 != "22" && $2 != "22" && $3 == "22") }')" = 1 ]
check "the fifth board's J1 reads its outputs 0xA0 and pulled-up inputs 0x0F" \
  [ "$(byte_of "$(echo "$replies" | tail -1)" 1)" = af ]
descriptor=$(od -An -tx1 -v "/sys/class/hidraw/$(basename "${node[4]}")/device/report_descriptor" |
  tr -d ' \n')
check "the fifth board's descriptor declares 64-byte reports both ways ($descriptor)" \
  [ "$descriptor" = 0600ff0901a101150026ff007508090195408102090295409102c0 ]
check_strays 5 "${node[5]}" "board 5 (FunctionFS)"
check_stall 5 "${node[5]}" "board 5 (FunctionFS)"
fifth=${node[4]}
check "unplug 4 (FunctionFS)" ctl unplug 4
check "unplug removes the fifth board's node" [ ! -e "$fifth" ]
check "plug 4" ctl plug 4
node[4]=$(board_node 4)
reply=$("$exchange" "${node[4]}" --reports 3 $(command_bytes f8) 2>/dev/null | tail -1)
check "the fifth board answers after its replug" [ "$(byte_of "$reply" 0)" = f8 ]
phys_of() { grep '^HID_PHYS=' "/sys/class/hidraw/$(basename "$1")/device/uevent" | cut -d= -f2; }
if (( $(ls /sys/class/udc | wc -l) > 6 )); then
  before=$(phys_of "${node[2]}")
  check "replug 2 moved" ctl replug 2 moved
  node[2]=$(board_node 2)
  after=$(phys_of "${node[2]}")
  check "a moved board comes back on another controller ($before, then $after)" \
    [ -n "$after" -a "${before%%-1/*}" != "${after%%-1/*}" ]
  reply=$("$exchange" "${node[2]}" $(command_bytes f8) 2>/dev/null)
  check "the moved board answers" [ "$(byte_of "$reply" 0)" = f8 ]
fi
kill "$parent"
wait "$parent" 2>/dev/null
for _ in $(seq 100); do kill -0 "$server" 2>/dev/null || break; sleep 0.1; done
check "the server ends with its parent" bash -c "! kill -0 $server 2>/dev/null"
server=
check "and leaves no gadget" [ -z "$(ls -d $gadgets/kestrum-"$session"-* 2>/dev/null)" ]
check "nor a hidraw node of its boards" [ -z "$(grep -l 'HID_PHYS=usb-dummy_hcd' /sys/class/hidraw/*/device/uevent 2>/dev/null)" ]
exit $failed
