# Sourced by the native kestrum-cli checks (linux_cli_output.sh, linux_cli_usb.sh): a standard
# output whose reader has gone. The caller sets $work, a scratch folder.

# Runs COMMAND with its standard output on a pipe whose reader has gone before it starts, and
# SIGPIPE at its default or ignored, as a parent may leave it; its standard error in
# $work/err, its exit code in $rc.
run_with_reader_gone() {   # run_with_reader_gone default|ignore COMMAND...
  local disposition=$1 fifo=$work/reader-gone both writer
  shift
  rm -f "$fifo"
  mkfifo "$fifo"
  # Opened for reading and writing first, so that the open for writing alone does not wait
  # for a reader; closing that one leaves a pipe with a writer and no reader.
  exec {both}<>"$fifo"
  exec {writer}>"$fifo"
  exec {both}>&-
  env --"$disposition"-signal=PIPE "$@" >&"$writer" 2> "$work/err"
  rc=$?
  exec {writer}>&-
}
