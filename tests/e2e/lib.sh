# Sourced by the end-to-end tests and by scripts/run.sh: runs the panel and the simulated board
# under Wine and drives the panel as a user does, with pointer clicks and key presses through
# the X server (xdotool), reading it back from outside with the panel reader.
# Expects ROOT (the source tree), ARCH (x64 or x86), BUILD (build/ARCH), PREFIX and DISPLAY.
# The board reaches the program by one of two ways in: the stand-in DLLs beside the copy of
# kestrum.exe in sim/, or Wine's own HID stack, on which the board server's boards are devices
# of the minidriver (board_start --driver) and the shipped exe runs with no DLL override.
# With BOARD_USB set (in the guest of scripts/guest.sh), the board server is the Linux one and
# its boards are USB gadgets, reached through usbhid, hidraw and winebus.

SIM=$BUILD/sim
PLATFORM=$BUILD/platform
DUMP=                # the panel reader's last output
APP_PID=             # the Wine process of kestrum.exe
APP_RC=              # its exit code, once app_wait_exit saw it end
BOARD_PID=           # the Wine process of the board server
READER_PID=          # the panel reader's, serving requests (reader_start)
READER_IN= READER_OUT= READER_DIR=
SESSION=
SHOT_DIR=
SHOT_COUNT=0
SHOT_PREFIX=
SHOT_AREA=820x680+0+0  # the part of the screen a screenshot keeps: the panel and its boxes

# Runs a program of the build under Wine in the project's prefix.
wine_run() {
  "$ROOT/scripts/wine-run" "$ARCH" "$PREFIX" "$@"
}

# Readies the prefix for driving the panel without a window manager: Wine draws the panel's
# frame itself (title bar, close box) when kestrum.exe's windows are unmanaged, and so the
# first window after a message box does not wait for a manager that isn't there. The close
# box is drawn with Marlett, which Wine ships but does not put into a prefix.
prefix_for_xvfb() {
  local fonts=$PREFIX/drive_c/windows/Fonts
  mkdir -p "$fonts"
  [[ -f $fonts/marlett.ttf ]] || cp /usr/share/wine/fonts/marlett.ttf "$fonts/"
  WINEPREFIX=$PREFIX WINEDEBUG=-all /usr/lib/wine/wine64 reg add \
    'HKCU\Software\Wine\AppDefaults\kestrum.exe\X11 Driver' /v Managed /d N /f >/dev/null 2>&1
}

# Leaves kestrum.exe's windows to the desktop's window manager again.
prefix_for_desktop() {
  WINEPREFIX=$PREFIX WINEDEBUG=-all /usr/lib/wine/wine64 reg delete \
    'HKCU\Software\Wine\AppDefaults\kestrum.exe' /f >/dev/null 2>&1 || true
}

# Starts the board server with the boards of a config file; with --driver each board is a
# device at the driver level as well.
board_start() {
  local config=$1
  shift
  SESSION=e2e-$ARCH-$$-$RANDOM
  if [[ -n ${BOARD_USB:-} ]]; then
    # It answers once every board has its hidraw node.
    "$BOARD_USB" serve "$SESSION" --usb --config "$config" 2>"$config.err" &
    BOARD_PID=$!
    for _ in $(seq 600); do
      board_ctl list >/dev/null 2>&1 && return 0
      kill -0 "$BOARD_PID" 2>/dev/null || break
      sleep 0.1
    done
    echo "the board server did not come up: $(cat "$config.err")" >&2
    return 1
  fi
  # Started as a plain command, so that the pid is the Windows process itself.
  "$ROOT/scripts/wine-run" "$ARCH" "$PREFIX" "$SIM/simboard.exe" serve "$SESSION" \
    --config "$(winepath_of "$config")" "$@" &
  BOARD_PID=$!
  local _
  for _ in $(seq 300); do
    board_ctl list >/dev/null 2>&1 && return 0
    kill -0 "$BOARD_PID" 2>/dev/null || break
    sleep 0.1
  done
  echo "the board server did not come up" >&2
  return 1
}

# Runs a program with Wine's own DLLs only: no override, no session. The shell is replaced by
# the program, so that a job started with it has the pid of the Wine process itself.
platform_exec() {
  local wine=/usr/lib/wine/wine64
  [[ $ARCH == x86 ]] && wine=/usr/lib/wine/wine
  exec env -u WINEDLLOVERRIDES -u KESTRUM_SIM WINEPREFIX="$PREFIX" WINEDEBUG="${WINEDEBUG:--all}" \
    "$wine" "$@"
}

# The simulated devices in the prefix, one a line (simdriver.exe list).
sim_devices() {
  env -u WINEDLLOVERRIDES WINEPREFIX="$PREFIX" WINEDEBUG=-all /usr/lib/wine/wine64 \
    "$PLATFORM/simdriver.exe" list | tr -d '\r'
}

# The boards Wine's own stack shows, one a line (the shipped kestrum-cli.exe list).
platform_boards() {
  local wine=/usr/lib/wine/wine64
  [[ $ARCH == x86 ]] && wine=/usr/lib/wine/wine
  env -u WINEDLLOVERRIDES WINEPREFIX="$PREFIX" WINEDEBUG=-all "$wine" "$BUILD/kestrum-cli.exe" list |
    tr -d '\r' | grep -i 'mi_00' || true
}

# Removes every simulated device from the prefix, whoever left it.
sim_devices_clear() {
  env -u WINEDLLOVERRIDES WINEPREFIX="$PREFIX" WINEDEBUG=-all /usr/lib/wine/wine64 \
    "$PLATFORM/simdriver.exe" clear
}

# A Unix path as the Windows programs see it (Wine's Z: drive).
winepath_of() {
  printf 'Z:%s' "${1//\//\\}"
}

# Sends one command to the board server and prints its answer without the final "ok".
board_ctl() {
  if [[ -n ${BOARD_USB:-} ]]; then
    "$BOARD_USB" ctl "$SESSION" "$@" | sed '/^ok$/d'
    return
  fi
  wine_run "$SIM/simboard.exe" ctl "$SESSION" "$@" | tr -d '\r' | sed '/^ok$/d'
}

# Unplugs the kernel-level boards one at a time, each once Wine has let go of the last one's
# node. Wine 8's winebus, sent the removal of two hidraw devices a few milliseconds apart (all
# of a server's boards at its end), removes only one: the other stays listed with its dead node
# and takes the input reports of a later board of the same IDs, which then never answers.
usb_boards_unplug() {
  local index node
  while read -r index node; do
    board_ctl unplug "$index" >/dev/null || continue
    hidraw_released "$node" || echo "note: $node still held 20 s after its unplug" >&2
  done < <(board_ctl devices)
}

# Whether some process has the hidraw node NODE (/dev/hidrawN) open: winebus holds the node of
# every device it has added.
hidraw_open() {
  [[ -n $(find /proc/[0-9]*/fd -lname "$1" -print -quit 2>/dev/null) ]]
}

# Whether some process holds a removed hidraw node: NODE, or any if none is given.
hidraw_held() {
  hidraw_open "${1:-/dev/hidraw*} (deleted)"
}

# Whether the removed hidraw node NODE is let go of within 20 s.
hidraw_released() {
  local _
  for _ in $(seq 200); do
    hidraw_held "$1" || return 0
    sleep 0.1
  done
  return 1
}

# Stops the board server.
board_stop() {
  [[ -n $BOARD_PID ]] || return 0
  board_ctl quit >/dev/null 2>&1 || kill "$BOARD_PID" 2>/dev/null || true
  wait "$BOARD_PID" 2>/dev/null || true
  BOARD_PID=
}

# Starts kestrum.exe: "sim" runs the copy beside the stand-ins against the board server,
# "platform" the shipped one on Wine's own HID stack, with no DLL override.
app_start() {
  if [[ $1 == sim ]]; then
    KESTRUM_SIM=$SESSION "$ROOT/scripts/wine-run" "$ARCH" "$PREFIX" "$SIM/kestrum.exe" &
  else
    platform_exec "$BUILD/kestrum.exe" &
  fi
  APP_PID=$!
}

# Waits up to MS milliseconds for kestrum.exe to end and sets APP_RC to its exit code, or to
# "running". Not for a subshell: only this shell can collect the code.
app_wait_exit() {
  local ms=$1 _
  APP_RC=running
  for _ in $(seq $((ms / 50))); do
    if ! kill -0 "$APP_PID" 2>/dev/null; then
      APP_RC=0
      wait "$APP_PID" || APP_RC=$?
      APP_PID=
      return 0
    fi
    sleep 0.05
  done
}

# Ends kestrum.exe if it still runs.
app_kill() {
  [[ -n $APP_PID ]] || return 0
  kill -9 "$APP_PID" 2>/dev/null || true
  wait "$APP_PID" 2>/dev/null || true
  APP_PID=
}

# Starts the panel reader once, to answer every inspect of the run: starting a Wine program
# costs seconds under emulation, a request a few milliseconds. It is spoken to through two
# FIFOs, each opened here once the reader has its other end.
reader_start() {
  READER_DIR=$(mktemp -d)
  mkfifo "$READER_DIR/in" "$READER_DIR/out"
  wine_run "$SIM/panel_reader.exe" --serve <"$READER_DIR/in" >"$READER_DIR/out" &
  READER_PID=$!
  exec {READER_IN}>"$READER_DIR/in" {READER_OUT}<"$READER_DIR/out"
}

# Ends the panel reader: at the end of its input it returns.
reader_stop() {
  [[ -n $READER_PID ]] || return 0
  exec {READER_IN}>&- {READER_OUT}<&-
  wait "$READER_PID" 2>/dev/null || true
  rm -rf "$READER_DIR"
  READER_PID=
}

# Reads the panel and its message box into DUMP; extra arguments go to the panel reader, and
# its code is inspect's (0: found, or the awaited state holds).
inspect() {
  # A reader that has ended is started again (writing to it would end this shell).
  [[ -z $READER_PID ]] || kill -0 "$READER_PID" 2>/dev/null || reader_stop
  [[ -n $READER_PID ]] || reader_start
  local line
  DUMP=
  echo "$*" >&"$READER_IN"
  # A request's wait is at most its --timeout; 120 s more is a reader that is gone or hung.
  while IFS= read -r -t 120 line <&"$READER_OUT"; do
    line=${line%$'\r'}
    if [[ $line == end$'\t'* ]]; then
      DUMP=${DUMP%$'\n'}
      return "${line#end$'\t'}"
    fi
    DUMP+=$line$'\n'
  done
  echo "the panel reader did not answer" >&2
  kill "$READER_PID" 2>/dev/null || true
  reader_stop
  return 1
}

# Prints field N (1-based) of the control line of identifier ID in DUMP.
control_field() {
  awk -F'\t' -v id="$1" -v n="$2" '$1 == "control" && $2 == id { print $n; exit }' <<<"$DUMP"
}

# Prints field N of the first record of KIND in DUMP.
record_field() {
  awk -F'\t' -v kind="$1" -v n="$2" '$1 == kind { print $n; exit }' <<<"$DUMP"
}

# Prints the centre of a record's rectangle, whose left edge is field N.
centre_of() {
  awk -F'\t' -v kind="$1" -v id="$2" -v n="$3" \
    '$1 == kind && (id == "" || $2 == id) { printf "%d %d\n", ($n + $(n+2)) / 2, ($(n+1) + $(n+3)) / 2; exit }' \
    <<<"$DUMP"
}

# Clicks with the pointer at a screen point, as a user does.
click_at() {
  xdotool mousemove "$1" "$2" click 1
}

# Clicks control ID of the panel at the centre of its rectangle, as DUMP last showed it.
click_shown_control() {
  local point
  point=$(centre_of control "$1" 7)
  [[ -n $point ]] || { echo "no control $1 on the screen" >&2; return 1; }
  click_at $point
}

# Clicks control ID of the panel where it is now.
click_control() {
  inspect
  click_shown_control "$1"
}

# Clicks the message box's button captioned TEXT.
click_box_button() {
  inspect
  local point
  point=$(awk -F'\t' -v text="$1" '$1 == "boxbutton" && $8 == text {
            printf "%d %d\n", ($4 + $6) / 2, ($5 + $7) / 2; exit }' <<<"$DUMP")
  [[ -n $point ]] || { echo "no box button $1 on the screen" >&2; return 1; }
  click_at $point
}

# Clicks the panel's close box.
click_close_box() {
  inspect
  local point
  point=$(centre_of closebox "" 2)
  [[ -n $point ]] || { echo "the panel shows no close box" >&2; return 1; }
  click_at $point
}

# Paints the bare screen one colour: without a window manager nothing repaints where an
# earlier window was, and its pixels would show in the next screenshots.
clear_screen() {
  display -display "$DISPLAY" -window root xc:'#3a6ea5' 2>/dev/null || true
}

# Saves what the screen shows around the panel as SHOT_DIR/SHOT_PREFIXNN-NAME.png. On a screen
# that is a file (xvfb_start with FBDIR) the file is kept whole, packed, as NN-NAME.xwd.lz4, which
# screenshots_to_png makes the PNG later: under the guest's emulation import took a second a
# picture, a copy takes a few hundredths.
screenshot() {
  [[ -n $SHOT_DIR ]] || return 0
  SHOT_COUNT=$((SHOT_COUNT + 1))
  local file
  printf -v file '%s/%s%02d-%s' "$SHOT_DIR" "$SHOT_PREFIX" "$SHOT_COUNT" "$1"
  if [[ -n ${XVFB_SCREEN_FILE:-} ]]; then
    lz4 -1 -q -f "$XVFB_SCREEN_FILE" "$file.xwd.lz4" 2>/dev/null || true
  else
    import -display "$DISPLAY" -window root -crop "$SHOT_AREA" +repage "$file.png" 2>/dev/null || true
  fi
}

# Makes each packed screen under DIR (screenshot) the PNG a screenshot is.
screenshots_to_png() {
  local packed
  while IFS= read -r -d '' packed; do
    lz4 -dc "$packed" | convert xwd:- -crop "$SHOT_AREA" +repage "${packed%.xwd.lz4}.png" &&
      rm -f "$packed"
  done < <(find "$1" -name '*.xwd.lz4' -print0 2>/dev/null)
}
