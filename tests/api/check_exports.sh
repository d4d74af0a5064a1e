#!/usr/bin/env bash
# The ABI check of the library: it exports exactly the functions that kestrum.h declares, by
# their plain names (no stdcall decoration, no C++ names). kestrum.dll imports only system DLLs
# and msvcrt.dll; libkestrum.so carries the soname libkestrum.so.MAJOR of the header's version.
#   check_exports.sh OBJDUMP LIBRARY HEADER
set -euo pipefail
objdump=$1 dll=$2 header=$3
failures=0

declared=$(grep -o 'KESTRUM_CALL [a-z_]*(' "$header" | sed 's/KESTRUM_CALL \(.*\)(/\1/' | LC_ALL=C sort)
[[ -n $declared ]] || { echo "no function found in $header"; exit 1; }
dump=$("$objdump" -p "$dll")
elf=0
[[ $(head -c 4 "$dll" | od -An -c | tr -d ' ') == 177ELF ]] && elf=1
if ((elf)); then
  # Every dynamic symbol the library defines, functions or data.
  exported=$(nm -D --defined-only "$dll" | awk '{print $3}' | LC_ALL=C sort)
else
  # The name is the last word of each numbered row: Debian 12's objdump writes "[   0] NAME",
  # Debian 13's a heading row first and the ordinal and hint before the name.
  exported=$(awk '/^\[Ordinal\/Name Pointer\] Table/ { table = 1; next }
                  table && NF == 0 { table = 0 }
                  table && /^[ \t]*\[ *[0-9]+\]/ { print $NF }' <<<"$dump" | LC_ALL=C sort)
fi
if [[ $exported != "$declared" ]]; then
  echo "the DLL exports:"; echo "$exported"; echo "the header declares:"; echo "$declared"
  failures=1
fi

if ((elf)); then
  major=$(sed -n 's/^#define KESTRUM_VERSION_MAJOR \([0-9]*\)$/\1/p' "$header")
  soname=$(sed -n 's/^\s*SONAME\s*//p' <<<"$dump")
  [[ $soname == "libkestrum.so.$major" ]] || { echo "the soname is '$soname'"; failures=1; }
  imported=$(sed -n 's/^\s*NEEDED\s*//p' <<<"$dump" | LC_ALL=C sort)
else
  imported=$(sed -n 's/^\s*DLL Name: //p' <<<"$dump" | tr 'A-Z' 'a-z' | LC_ALL=C sort)
  expected=$(printf '%s\n' hid.dll kernel32.dll msvcrt.dll setupapi.dll)
  if [[ $imported != "$expected" ]]; then
    echo "the DLL imports:"; echo "$imported"; failures=1
  fi
fi
((failures == 0)) && echo "$(basename "$dll"): $(wc -l <<<"$exported") functions as declared; needs $(tr '\n' ' ' <<<"$imported")"
exit $failures
