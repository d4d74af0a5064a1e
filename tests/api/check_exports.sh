#!/usr/bin/env bash
# The ABI check of kestrum.dll: it exports exactly the functions that kestrum.h declares, by
# their plain names (no stdcall decoration, no C++ names), and imports only system DLLs and
# msvcrt.dll.
#   check_exports.sh OBJDUMP DLL HEADER
set -euo pipefail
objdump=$1 dll=$2 header=$3
failures=0

declared=$(grep -o 'KESTRUM_CALL [a-z_]*(' "$header" | sed 's/KESTRUM_CALL \(.*\)(/\1/' | LC_ALL=C sort)
[[ -n $declared ]] || { echo "no function found in $header"; exit 1; }
dump=$("$objdump" -p "$dll")
exported=$(sed -n '/^\[Ordinal\/Name Pointer\] Table/,/^$/p' <<<"$dump" |
           sed -n 's/^\s*\[ *[0-9]*\] \(.*\)$/\1/p' | LC_ALL=C sort)
if [[ $exported != "$declared" ]]; then
  echo "the DLL exports:"; echo "$exported"; echo "the header declares:"; echo "$declared"
  failures=1
fi

imported=$(sed -n 's/^\s*DLL Name: //p' <<<"$dump" | tr 'A-Z' 'a-z' | LC_ALL=C sort)
expected=$(printf '%s\n' hid.dll kernel32.dll msvcrt.dll setupapi.dll)
if [[ $imported != "$expected" ]]; then
  echo "the DLL imports:"; echo "$imported"; failures=1
fi
((failures == 0)) && echo "$(basename "$dll"): $(wc -l <<<"$exported") functions as declared; imports $(tr '\n' ' ' <<<"$imported")"
exit $failures
