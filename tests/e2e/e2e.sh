#!/usr/bin/env bash
# Runs one end-to-end scenario of scenarios.tsv against one build, by one way in:
#   e2e.sh ARCH WAY SCENARIO BUILD PREFIX
# WAY "e2e": the copy of kestrum.exe beside the stand-in DLLs; WAY "native": the shipped
# build/ARCH/kestrum.exe on Wine's own HID stack, with no DLL override, the boards being
# devices of the simulated board's minidriver. kestrum.exe runs unchanged under Wine; every
# click and key press goes through the X server, and what the panel shows is read back with the
# panel reader, what the board got from its record. A step written STEP@WAY runs only by that
# way in (STEP@WAY+WAY by those). WAY "usb" (in the guest of scripts/guest.sh, by tests/e2e/usb_scenarios.sh): the
# shipped exe on Wine's own stack with winebus's hidraw backend, the boards being USB gadgets of
# the Linux board server. A screenshot of each step lands in BUILD/WAY-screenshots/SCENARIO/
# (E2E_SHOT_DIR/SCENARIO when set).
set -euo pipefail
ARCH=$1 WAY=$2 SCENARIO=$3 BUILD=$4 PREFIX=$5
HERE=$(cd "$(dirname "$0")" && pwd)
ROOT=$(cd "$HERE/../.." && pwd)
source "$HERE/lib.sh"

WAIT_MS=5000          # how long a step waits for the panel or the board to get there
PANEL_MS=20000        # how long the panel may take to show
if [[ $WAY == usb ]]; then
  # Wine in the guest runs under emulation, several times slower.
  WAIT_MS=20000 PANEL_MS=90000
  BOARD_USB=$ROOT/build/linux/simboard/simboard
fi
CONFIG=$(mktemp --suffix=.conf)
MARK=0                # record lines before the last action
ACTION_MS=0           # when the last action was taken
WHY=

# The controls whose enabling the panel's state decides, and what each state enables.
CONFIG_IDS="220 221 222 223 210 211 212 213 214 215 216 217 108"
STATE_IDS="120 121 122 123 110 111 112 113 114 115 116 117"
GOVERNED="$CONFIG_IDS $STATE_IDS 131 132 133 134 135 400 401 402 403"
enabled_in() {
  case $1 in
    Disconnected) echo 131; local n; for n in 0 1 2 3; do ((n < $2)) && echo $((400 + n)); done ;;
    Connected) echo 132 133 135 $CONFIG_IDS ;;
    Polling) echo 134 135 $STATE_IDS ;;
    AwaitingReplug) echo 131 135 ;;
  esac
}

# Sets NOW_MS to the time in milliseconds: from bash itself, as it is read several times a step
# and a process start costs a tenth of a second under the guest's emulation.
now_ms() { NOW_MS=$((${EPOCHREALTIME/[.,]/} / 1000)); }

# Retries a check until it holds or WAIT_MS pass; the check leaves its complaint in WHY.
await() {
  now_ms
  local deadline=$((NOW_MS + WAIT_MS))
  while true; do
    WHY=
    "$@" && return 0
    now_ms
    ((NOW_MS < deadline)) || return 1
    sleep 0.1
  done
}

# The board's record, one event a line: MICROSECONDS BOARD KIND [REPORT-HEX].
record() { board_ctl record; }
record_since_mark() { record | tail -n +$((MARK + 1)); }
# Port I/O reports (command 0x20) as "J1 J2" output pairs, in order.
port_outputs() { awk '$3 == "out" && substr($4, 3, 2) == "20" { print substr($4, 7, 2), substr($4, 11, 2) }'; }

# Notes the board's record and the time just before an action.
mark() {
  [[ -n $SESSION ]] && MARK=$(record | wc -l)
  now_ms
  ACTION_MS=$NOW_MS
}

# The marks of controls FIRST..LAST in DUMP as a number, bit 0 from FIRST.
marks_value() {
  awk -F'\t' -v first="$1" -v last="$2" '
    $1 == "control" && $2 >= first && $2 <= last && !($2 in seen) {
      seen[$2] = 1
      if ($5 "" == "1") value += 2 ^ ($2 - first)
    }
    END { print value + 0 }' <<<"$DUMP"
}

# Prints those of the controls IDS whose field N in DUMP is not "1" for the controls ONES and
# "0" for the others, or that DUMP lacks, in the order of IDS, each after a space.
controls_differing() {
  awk -F'\t' -v ids="$1" -v n="$2" -v ones="$3" '
    $1 == "control" && !($2 in shown) { shown[$2] = $n }
    END {
      split(ones, list, " ")
      for (i in list) one[list[i]] = 1
      count = split(ids, list, " ")
      for (i = 1; i <= count; i++) {
        id = list[i]
        if (!(id in shown) || shown[id] "" != (id in one ? "1" : "0")) printf " %s", id
      }
    }' <<<"$DUMP"
}

# The value of KEY in the board server's answer to "state N".
state_value() { grep -o "\b$1=0x[0-9a-fA-F]*" <<<"$2" | cut -d= -f2; }

# A status line as the panel renders a port's output and input.
bits8() { local v=$1 i s=; for ((i = 7; i >= 0; i--)); do s+=$(((v >> i) & 1)); done; echo "$s"; }
value_line() { printf '%sIO出力:0x%02x(%s) 入力:0x%02x(%s)' "$1" "$2" "$(bits8 "$2")" "$3" "$(bits8 "$3")"; }

# --- checks: true when the panel or the board shows what is expected, else WHY says what not
check_state() {
  inspect
  local wrong
  wrong=$(controls_differing "$GOVERNED" 4 "$(enabled_in "$1" "${2:-0}")")
  [[ -z $wrong ]] || { WHY="enabling differs from $1 at:$wrong"; return 1; }
}

check_marks() {
  inspect
  local got
  got=$(marks_value "$1" "$2")
  ((got == $3)) || { WHY=$(printf 'marks %s..%s read 0x%02x' "$1" "$2" "$got"); return 1; }
}

check_text() {
  inspect
  local got
  got=$(control_field "$1" 11)
  [[ $got == "$2" ]] || { WHY="control $1 reads '$got'"; return 1; }
}

check_box() {
  inspect --wait box --timeout "$WAIT_MS" || { WHY="no message box"; return 1; }
  local box
  box=$(awk -F'\t' '$1 == "box" { print $3 "|" $4 "|" $9 "|" $10 }' <<<"$DUMP")
  [[ $box == "panel|none|$1|$2" ]] || { WHY="box owner|icon|caption|text is '$box'"; return 1; }
  local buttons
  buttons=$(awk -F'\t' '$1 == "boxbutton" { printf "%s;", $8 }' <<<"$DUMP")
  [[ $buttons == "OK;" ]] || { WHY="box buttons are '$buttons'"; return 1; }
}

check_no_box() {
  inspect
  [[ -z $(record_field box 1) ]] || { WHY="a message box is still shown"; return 1; }
}

check_written() {
  local want
  want=$(printf '00f900%02x0000%02x%02x' "$1" "$2" "$3")
  record_since_mark | awk -v w="$want" '$3 == "out" && index($4, w) == 1 { found = 1 } END { exit !found }' ||
    { WHY="no configuration write $want in the record"; return 1; }
}

check_sent() {
  local want got
  want=$(printf '%02x %02x' "$1" "$2")
  got=$(record_since_mark | port_outputs | awk -v w="$want" '$0 == w { seen = 1 } seen' | sort -u)
  [[ $got == "$want" ]] || { WHY="outputs after the action: $(record_since_mark | port_outputs | uniq | tr '\n' ';')"; return 1; }
}

check_handles() {
  local got
  got=$(board_ctl handles 0)
  [[ $got == "$1" ]] || { WHY="board 0 has $got open handles"; return 1; }
}

check_report_length() {
  local lengths
  lengths=$(record_since_mark | awk '$3 == "out" { print length($4) / 2 }' | sort -u | tr '\n' ' ')
  [[ $lengths == "$1 " ]] || { WHY="output reports of ${lengths:-no} bytes"; return 1; }
}

check_outputs_from() {
  local others
  others=$(record | awk -v b="$1" '$3 == "out" && $2 != b' | wc -l)
  ((others == 0)) || { WHY="$others output reports went to other boards than $1"; return 1; }
}

# The one board that got port commands shows on the panel: on the kernel path Wine lists the
# boards in the order winebus added them, not in the board server's order.
check_polled_board() {
  local boards
  boards=$(record | awk '$3 == "out" && substr($4, 3, 2) == "20" { print $2 }' | sort -u)
  [[ $(wc -w <<<"$boards") == 1 ]] || { WHY="port commands went to boards: $(tr '\n' ' ' <<<"$boards")"; return 1; }
  check_shows_inputs "$boards"
}

check_devices() {
  local count
  count=$(sim_devices | grep -vc ' record$' || true)
  ((count == $1)) || { WHY="$count simulated devices in the prefix: $(sim_devices | tr '\n' ' ')"; return 1; }
}

check_polls() {
  local count
  count=$(record_since_mark | port_outputs | wc -l)
  ((count >= 3)) || { WHY="only $count port exchanges"; return 1; }
}

check_closed() {
  record_since_mark | awk '$2 == 0 && $3 == "close" { found = 1 } END { exit !found }' ||
    { WHY="the record shows no close of board 0"; return 1; }
}

check_shows_inputs() {
  local state j1_in j2_in j1_out j2_out
  state=$(board_ctl state "${1:-0}")
  j1_in=$(state_value j1_input "$state")
  j2_in=$(state_value j2_input "$state")
  j1_out=$(state_value j1_output "$state")
  j2_out=$(state_value j2_output "$state")
  inspect
  local j1_marks j2_marks
  j1_marks=$(marks_value 110 117)
  j2_marks=$(marks_value 120 123)
  ((j1_marks == j1_in && j2_marks == (j2_in & 15))) ||
    { WHY=$(printf 'state rows show J1 0x%02x J2 0x%02x, the board reads %s %s' "$j1_marks" "$j2_marks" "$j1_in" "$j2_in"); return 1; }
  [[ $(control_field 304 11) == "$(value_line J1 "$j1_out" "$j1_in")" &&
     $(control_field 303 11) == "$(value_line J2 "$j2_out" "$j2_in")" ]] ||
    { WHY="value lines '$(control_field 303 11)' '$(control_field 304 11)' for board state $state"; return 1; }
}

# --- steps
# Tells how long after the last action the awaited state was seen (measured, not asserted).
since_action() { now_ms; echo "      $1 $((NOW_MS - ACTION_MS)) ms after the action"; }
step_board() { echo "board $*" >>"$CONFIG"; }
# The number of boards of the config (another vendor's or product's devices are not boards).
config_boards() {
  awk '{ vid = "0x1352"; pid = "0x0120"
         for (i = 2; i <= NF; i++) { if ($i ~ /^vid=/) vid = substr($i, 5); if ($i ~ /^pid=/) pid = substr($i, 5) }
         if (tolower(vid) == "0x1352" && (tolower(pid) == "0x0120" || tolower(pid) == "0x0121")) n++ }
       END { print n + 0 }' "$CONFIG"
}
# winebus adds each hidraw device in its own time, late under emulation, and holds its node from
# then on: the program is started once every device's node is held and Wine's stack shows
# every board (and no board of an earlier scenario). Each look at Wine's list is a Wine
# program's start, so the nodes are waited for first.
await_platform_boards() {
  local want=$1 got nodes node waiting _
  nodes=$(board_ctl devices | awk '{ print $2 }')
  for _ in $(seq 300); do
    waiting=
    for node in $nodes; do
      hidraw_open "$node" || waiting+=" $node"
    done
    nodes=$waiting
    [[ -z $nodes ]] && break
    sleep 0.1
  done
  for _ in $(seq 120); do
    got=$(platform_boards | wc -l)
    ((got == want)) && break
    sleep 0.5
  done
  ((got == want)) || { WHY="Wine shows $got boards, not $want (nodes not held:${nodes:- none})"; return 1; }
  # No list of ours shows the devices that are not boards; give Wine's stack a moment more to
  # add theirs.
  (($(board_ctl devices | wc -l) == want)) || sleep 3
}
step_start() {
  if [[ $WAY == usb ]]; then
    board_start "$CONFIG" || { WHY="the board server did not come up"; return 1; }
    await_platform_boards "$(config_boards)" || return 1
    mark
    app_start platform
  elif [[ $WAY == native ]]; then
    board_start "$CONFIG" --driver || { WHY="the board server did not come up"; return 1; }
    mark
    app_start platform
  else
    board_start "$CONFIG" || { WHY="the board server did not come up"; return 1; }
    mark
    app_start sim
  fi
}
step_panel() {
  inspect --wait panel --timeout "$PANEL_MS" || { WHY="the panel did not show"; return 1; }
}
step_nopanel() {
  inspect
  [[ $(record_field panel 3) != 1 ]] || { WHY="the panel is shown"; return 1; }
}
step_box() { await check_box "$1" "$2"; }
step_ok() { mark; click_box_button OK && await check_no_box; }
step_click() { mark; click_control "$1"; }
step_key() { mark; xdotool key "$1"; }
step_closebox() { mark; click_close_box; }
step_ctl() { mark; board_ctl $1 >/dev/null; }
step_sleep() { sleep "$(($1 / 1000)).$(printf '%03d' $(($1 % 1000)))"; }
step_state() { await check_state "$@"; }
step_marks() { await check_marks "$@"; }
step_text() { await check_text "$@"; }
step_written() { await check_written "$@"; }
step_sent() { await check_sent "$@" && since_action "at the board"; }
step_handles() { await check_handles "$@"; }
step_polls() { await check_polls; }
step_closed() { await check_closed; }
step_shows_inputs() { await check_shows_inputs "$@" && since_action "on the panel"; }
step_report_length() { await check_report_length "$@"; }
step_devices() { await check_devices "$@"; }
step_outputs_from() { await check_outputs_from "$@"; }
step_polled_board() { await check_polled_board; }
step_responsive() {
  inspect
  [[ -n $(record_field panel 1) && -z $(record_field unanswered 1) ]] ||
    { WHY="the panel does not answer"; return 1; }
}
step_quiet() {
  local before after
  before=$(record | port_outputs | wc -l)
  step_sleep "$1"
  after=$(record | port_outputs | wc -l)
  ((after == before)) || { WHY="$((after - before)) port exchanges in $1 ms"; return 1; }
}
step_gone() {
  local ms=$1
  ((WAIT_MS <= ms)) || [[ $WAY != usb ]] || ms=$WAIT_MS
  inspect --wait gone --timeout "$ms" || { WHY="the panel is still there after $ms ms"; return 1; }
  since_action closed
}
step_exit() {
  app_wait_exit $((WAIT_MS > 15000 ? WAIT_MS * 2 : 15000))
  [[ $APP_RC == "$1" ]] || { WHY="kestrum.exe: exit code $APP_RC"; return 1; }
}
step_disabled_click() {
  inspect
  local before=$DUMP id
  local events_before last_out
  events_before=$(record | wc -l)
  last_out=$(record | awk '$3 == "out" { line = $4 } END { print line }')
  local enabled
  enabled=$(controls_differing "$1" 4 "")
  [[ -z $enabled ]] || { WHY="enabled, or not shown:$enabled"; return 1; }
  mark
  for id in $1; do click_shown_control "$id"; done
  sleep 0.5
  inspect
  [[ $DUMP == "$before" ]] ||
    { WHY="the panel changed: $(diff <(echo "$before") <(echo "$DUMP") | grep '^[<>]' | head -4 | tr '\n' ' ')"; return 1; }
  local changed
  changed=$(record | tail -n +$((events_before + 1)) | awk -v o="$last_out" '!($3 == "out" && $4 == o)')
  [[ -z $changed ]] || { WHY="the board got: $(head -3 <<<"$changed" | tr '\n' ' ')"; return 1; }
}

# Leaves nothing behind: the unmanaged setting holds only while a scenario runs, so every
# other test of the prefix meets kestrum.exe's windows as Wine makes them by default. A batch of
# scenarios in one session (usb_scenarios.sh) sets it once for all, E2E_PREFIX_READY telling so:
# each setting and taking out is a Wine program's start, seconds under the guest's emulation.
own_display=
prefix_ready=${E2E_PREFIX_READY:-}
cleanup() {
  reader_stop
  app_kill
  [[ $WAY != usb || -z $BOARD_PID ]] || usb_boards_unplug || true
  board_stop
  [[ $WAY != native ]] || sim_devices_clear || true
  [[ -n $prefix_ready ]] || prefix_for_desktop
  rm -f "$CONFIG"
  [[ -z $own_display ]] || xvfb_stop "$PREFIX"
}

# Run by hand, outside the test command, the scenario brings its own display.
if [[ -z ${DISPLAY:-} ]]; then
  source "$ROOT/scripts/xvfb.sh"
  xvfb_start "$PREFIX"
  own_display=1
fi
trap cleanup EXIT
[[ -n $prefix_ready ]] || prefix_for_xvfb
clear_screen
SHOT_DIR=${E2E_SHOT_DIR:-$BUILD/$WAY-screenshots}/$SCENARIO
rm -rf "$SHOT_DIR"
mkdir -p "$SHOT_DIR"

steps=$(awk -F'\t' -v s="$SCENARIO" '$1 == s' "$HERE/scenarios.tsv")
[[ -n $steps ]] || { echo "no scenario '$SCENARIO'" >&2; exit 2; }
# Devices are the prefix's, not the scenario's: none may be there at the start (a killed run
# may have left some) and none may stay after the board server has ended.
if [[ $WAY == native ]]; then
  sim_devices_clear
  [[ -z $(sim_devices) ]] || { echo "FAIL simulated devices can't be removed: $(sim_devices)"; exit 1; }
fi
number=0
while IFS=$'\t' read -r _ verb a b c; do
  number=$((number + 1))
  if [[ $verb == *@* ]]; then
    [[ +${verb#*@}+ == *+$WAY+* ]] || { printf 'skip %2d %s (%s way in only)\n' "$number" "$verb" "${verb#*@}"; continue; }
    verb=${verb%@*}
  fi
  args=("$a" "$b" "$c")
  while [[ ${#args[@]} -gt 0 && -z ${args[-1]} ]]; do unset 'args[-1]'; done
  WHY=
  now_ms
  started=$NOW_MS
  if "step_${verb//-/_}" "${args[@]}"; then
    now_ms
    printf 'ok   %2d %5d ms  %s %s\n' "$number" $((NOW_MS - started)) "$verb" "${args[*]}"
    screenshot "$verb"
  else
    printf 'FAIL %2d %s %s: %s\n' "$number" "$verb" "${args[*]}" "${WHY:-failed}"
    screenshot "FAILED-$verb"
    echo "--- what the panel reader saw last:"
    echo "$DUMP"
    [[ -n $SESSION ]] && { echo "--- the board's record, last lines:"; record | tail -5 || true; }
    echo "--- screenshots: $SHOT_DIR"
    exit 1
  fi
done <<<"$steps"
if [[ $WAY == native ]]; then
  app_kill
  board_stop
  [[ -z $(sim_devices) ]] || { echo "FAIL devices left after the board server: $(sim_devices | tr '\n' ' ')"; exit 1; }
fi
echo "$SCENARIO passed on $ARCH by the $WAY way in; screenshots in $SHOT_DIR"
