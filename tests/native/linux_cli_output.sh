#!/usr/bin/env bash
# The native kestrum-cli's exit code and message when its standard output can't be written,
# with no board: /dev/full, a closed descriptor, and a pipe whose reader has gone with SIGPIPE
# left at its default or ignored by the parent. What needs a board is in linux_cli_usb.sh.
#   tests/native/linux_cli_output.sh BUILD_LINUX
# Prints "ok ..." or "FAIL ..." per case; exit code 1 when any failed.
set -uo pipefail
build=$(cd "${1:?usage: linux_cli_output.sh BUILD_LINUX}" && pwd)
cli=$build/cli/kestrum-cli
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
source "$(dirname "$0")/cli_output_lib.sh"

failed=0
full="kestrum-cli: standard output could not be written: No space left on device"
closed="kestrum-cli: standard output could not be written: Bad file descriptor"
usage="kestrum-cli: unknown command 'bogus'
Try 'kestrum-cli --help'."

# WHERE|ARGUMENTS|EXIT CODE|STANDARD ERROR
while IFS='|' read -r where arguments code message; do
  read -ra words <<<"$arguments"
  case $where in
    full) "$cli" "${words[@]}" > /dev/full 2> "$work/err"; rc=$? ;;
    closed) "$cli" "${words[@]}" >&- 2> "$work/err"; rc=$? ;;
    gone-default) run_with_reader_gone default "$cli" "${words[@]}" ;;
    gone-ignored) run_with_reader_gone ignore "$cli" "${words[@]}" ;;
  esac
  got="$rc:$(cat "$work/err")"
  wanted="$code:$(eval "echo \"$message\"")"
  if [[ $got == "$wanted" ]]; then
    echo "ok $arguments, standard output $where: $code"
  else
    echo "FAIL $arguments, standard output $where: got '$got', wanted '$wanted'"
    failed=1
  fi
done <<'CASES'
full|--version|4|$full
full|--help|4|$full
full|watch --help|4|$full
closed|--version|4|$closed
closed|--help|4|$closed
gone-default|--version|4|
gone-default|--help|4|
gone-ignored|--version|4|
gone-ignored|--help|4|
full|bogus|2|$usage
gone-default|bogus|2|$usage
CASES
exit $failed
