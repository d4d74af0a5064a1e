# Sourced: starts an Xvfb display of our own and a wineserver inside it, and stops both on exit.
# A wineserver that was started without the display would make later dialogs fail.
#   xvfb_start PREFIX [FBDIR]
# With FBDIR the screen is also a file, FBDIR/Xvfb_screen0 (XWD), whose path XVFB_SCREEN_FILE
# holds: a copy of it is a screenshot taken without starting an X client.
xvfb_start() {
  local prefix=$1 fbdir=${2:-} fd_file
  wait_for_prefix "$prefix"
  fd_file=$(mktemp)
  Xvfb -displayfd 3 -screen 0 1280x1024x24 -nolisten tcp ${fbdir:+-fbdir "$fbdir"} \
    3>"$fd_file" >/dev/null 2>&1 &
  XVFB_PID=$!
  for _ in $(seq 100); do [[ -s $fd_file ]] && break; sleep 0.05; done
  export DISPLAY=:$(cat "$fd_file")
  rm -f "$fd_file"
  [[ -z $fbdir ]] || export XVFB_SCREEN_FILE=$fbdir/Xvfb_screen0
  wine_session_restart "$prefix"
  trap "xvfb_stop '$prefix'" EXIT
}

# Another command of ours may be running Wine programs in this prefix. Ending its wineserver
# would end every one of them with exit code 1 and not a word (a benchmark that failed so was
# run again and passed), so wait until they are done; an idle wineserver is ended after.
wait_for_prefix() {
  local prefix=$1
  WINEPREFIX=$prefix timeout 5 /usr/bin/wineserver -w 2>/dev/null && return
  echo "Waiting for the Wine programs that another command runs in $prefix to end" \
       "(WINEPREFIX=$prefix wineserver -k ends them)" >&2
  WINEPREFIX=$prefix /usr/bin/wineserver -w 2>/dev/null || true
}

# Wine's own processes of a session (services.exe and the services it starts, explorer.exe for
# the desktop) are started by whichever Wine program comes first and keep that program's stderr
# open for as long as they run. Under CTest that is a test's output pipe, and CTest waits for
# the pipe to close: the test would not end before the session did. So the session starts here,
# writing nowhere, and a cmd.exe that waits on input nobody sends holds it until xvfb_stop:
# explorer.exe ends with the desktop's last user and would otherwise start again inside a test.
wine_session_start() {
  local prefix=$1
  coproc WINE_SESSION { WINEPREFIX=$prefix WINEDEBUG=-all exec /usr/lib/wine/wine64 cmd.exe >/dev/null 2>&1; }
  # Returns once the session's services and desktop are up.
  WINEPREFIX=$prefix WINEDEBUG=-all /usr/lib/wine/wine64 wineboot </dev/null >/dev/null 2>&1 ||
    echo "xvfb.sh: wineboot failed in $prefix" >&2
}

# A new Wine session on the display: every program of an old one ends (a wineserver started
# without the display among them), and winebus starts again from what the kernel has now.
wine_session_restart() {
  local prefix=$1
  WINEPREFIX=$prefix /usr/bin/wineserver -k 2>/dev/null || true
  WINEPREFIX=$prefix /usr/bin/wineserver -w 2>/dev/null || true
  [[ -z ${WINE_SESSION_PID:-} ]] || wait "$WINE_SESSION_PID" 2>/dev/null || true
  WINEPREFIX=$prefix /usr/bin/wineserver -p5
  wine_session_start "$prefix"
}

xvfb_stop() {
  WINEPREFIX=$1 /usr/bin/wineserver -k 2>/dev/null || true
  kill "$XVFB_PID" 2>/dev/null || true
  wait "$XVFB_PID" 2>/dev/null || true
}
