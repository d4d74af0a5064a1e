# Sourced: starts an Xvfb display of our own and a wineserver inside it, and stops both on exit.
# A wineserver that was started without the display would make later dialogs fail.
xvfb_start() {
  local prefix=$1 fd_file
  fd_file=$(mktemp)
  Xvfb -displayfd 3 -screen 0 1280x1024x24 -nolisten tcp 3>"$fd_file" >/dev/null 2>&1 &
  XVFB_PID=$!
  for _ in $(seq 100); do [[ -s $fd_file ]] && break; sleep 0.05; done
  export DISPLAY=:$(cat "$fd_file")
  rm -f "$fd_file"
  WINEPREFIX=$prefix /usr/bin/wineserver -k 2>/dev/null || true
  WINEPREFIX=$prefix /usr/bin/wineserver -p5 
  # Wine's own processes (services.exe, winedevice.exe, plugplay.exe, rpcss.exe, explorer.exe)
  # start with the first program that runs and keep its standard error open until the
  # wineserver ends. Started here they hold /dev/null; started by a test, they would hold its
  # output pipe, and CTest would wait for that test until the run is over.
  WINEPREFIX=$prefix WINEDEBUG=-all /usr/lib/wine/wine64 cmd /c exit </dev/null >/dev/null 2>&1 || true
  trap "xvfb_stop '$prefix'" EXIT
}

xvfb_stop() {
  WINEPREFIX=$1 /usr/bin/wineserver -k 2>/dev/null || true
  kill "$XVFB_PID" 2>/dev/null || true
  wait "$XVFB_PID" 2>/dev/null || true
}
