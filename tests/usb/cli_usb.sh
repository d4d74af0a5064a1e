#!/bin/bash
# Run in the guest (scripts/guest.sh): the shipped kestrum-cli.exe of one build, no DLL
# override, against boards of the Linux board server as USB gadgets, reached through usbhid,
# hidraw and Wine's winebus: list, io, a second kestrum-cli beside watch (refused), and watch
# ended by an unplug (exit code 3).
#   cli_usb.sh ROOT ARCH
set -uo pipefail
root=$1 arch=$2 failed=0
simboard=$root/build/linux/simboard/simboard
cli=$root/build/$arch/kestrum-cli.exe
session=cli-$arch-$$
work=$(mktemp -d)
wine=/usr/lib/wine/wine64
[[ $arch == x86 ]] && wine=/usr/lib/wine/wine
source "$root/tests/usb/gadget_lib.sh"
ok() { echo "ok   $*"; }
fail() { echo "FAIL $*"; failed=1; }
cli() { env -u WINEDLLOVERRIDES WINEPREFIX="$GUEST_PREFIX" WINEDEBUG=-all "$wine" "$cli" "$@" | tr -d '\r'; }

# Wine's session, winebus with it, ends a few seconds after its last program, and the next
# program's session adds the boards again only in its own time: a watch started right after an
# io once found no board. A program that waits on input holds the one session for the check.
coproc WINE_SESSION { env -u WINEDLLOVERRIDES WINEPREFIX="$GUEST_PREFIX" WINEDEBUG=-all \
                      /usr/lib/wine/wine64 cmd.exe >/dev/null 2>&1; }

cat > "$work/boards.conf" <<'CONF'
board j1dir=0xFF j2dir=0x0F j1_drive=0xFF j1_level=0xA5 j2_drive=0x0F j2_level=0x06
board pid=0x0121
board vid=0x046D pid=0xC077
CONF
serve_boards "$work/boards.conf" --record "$work/record" ||
  { echo "FAIL the board server did not come up: $(cat "$work/boards.conf.err")"; exit 1; }

# winebus adds each hidraw device in its own time after the session has started.
for _ in $(seq 60); do
  listed=$(cli list)
  (($(grep -c 'mi_00' <<<"$listed") >= 2)) && break
  sleep 1
done
if [[ $(awk '{ print $1, $2, $3 }' <<<"$listed" | tr '\n' ';') == "0 0x1352 0x0120;1 0x1352 0x0121;" ]] &&
   grep -q 'vid_1352&pid_0120&mi_00' <<<"$listed"; then
  ok "list: the two boards, not the other device: $(tr '\n' ' ' <<<"$listed")"
else
  fail "list: '$listed'"
fi

out=$(cli io --j1 0x0F --j2 0x03)
rc=$?
if [[ $rc == 0 && $out == *"J1 input: 0xa5(10100101)"* && $out == *"J2 input: 0x06(00000110)"* ]]; then
  ok "io: $(tr '\n' ' ' <<<"$out")"
else
  fail "io: exit code $rc, '$out'"
fi
grep -q ' 0 out 0020010f0203' "$work/record" && ok "io: the board got J1 0x0F, J2 0x03" ||
  fail "io: no port command with J1 0x0F, J2 0x03 in the record: $(grep ' out ' "$work/record" | tail -2)"

# Unplugged once watch polls board 0: a watch started after the unplug would poll the other.
port_ios() { grep -c ' 0 out 0020' "$work/record"; }
before=$(port_ios)
cli watch --interval 20 > "$work/watch.out" 2> "$work/watch.err" &
watch=$!
for _ in $(seq 600); do (($(port_ios) >= before + 3)) && break; sleep 0.1; done

# A second kestrum-cli on the board that watch has: refused, and nothing of it reaches the board.
out=$(cli io --board 0 --j1 0x12 --j2 0x3 2> "$work/second.err")
rc=$?
err=$(tr -d '\r' < "$work/second.err")
if [[ $rc == 1 && -z $out && $err == "kestrum-cli: board 0 is in use by another program" ]] &&
   ! grep -q ' 0 out 002001120203' "$work/record" && kill -0 "$watch" 2>/dev/null; then
  ok "io beside watch: refused with exit code 1 ($err)"
else
  fail "io beside watch: exit code $rc, out '$(tr '\n' ' ' <<<"$out")', err '$err', watch $(kill -0 "$watch" 2>/dev/null && echo runs || echo ended), its report in the record: $(grep -c ' 0 out 002001120203' "$work/record")"
fi

ctl unplug 0 >/dev/null
for _ in $(seq 150); do kill -0 "$watch" 2>/dev/null || break; sleep 0.1; done
if kill -0 "$watch" 2>/dev/null; then
  fail "watch: still running 15 s after the unplug; out: $(tail -2 "$work/watch.out" | tr '\n' ' ') record: $(tail -3 "$work/record" | cut -c1-40 | tr '\n' ' ') devices: $(ctl devices | tr '\n' ' ') hidraw: $(ls /dev/hidraw*)"
  kill "$watch"
else
  wait "$watch"
  rc=$?
  if [[ $rc == 3 ]] && grep -q 'did not answer' "$work/watch.err"; then
    ok "watch: ended by the unplug with exit code 3 ($(head -1 "$work/watch.out"); $(tr -d '\r' < "$work/watch.err"))"
  else
    fail "watch: exit code $rc, out '$(head -3 "$work/watch.out")', err '$(cat "$work/watch.err")'"
  fi
fi

ctl quit >/dev/null 2>&1
wait "$server"
WINEPREFIX=$GUEST_PREFIX wineserver -k 2>/dev/null
rm -rf "$work"
exit $failed
