#!/usr/bin/env bash
# Makes the project's own Wine prefix once (never the user's ~/.wine) and sets what the tests
# and the panel need in it.   prefix.sh PREFIX
set -euo pipefail
prefix=$1
stamp=$prefix/.kestrum-prefix-1
[[ -f $stamp ]] && exit 0

export WINEPREFIX=$prefix WINEDEBUG=-all
unset WINEDLLOVERRIDES DISPLAY
mkdir -p "$prefix"
/usr/lib/wine/wine64 wineboot -i >/dev/null 2>&1

# .reg files for regedit must be UTF-16LE with a BOM.
reg=$(mktemp --suffix=.reg)
{
  printf '\xff\xfe'
  iconv -f UTF-8 -t UTF-16LE <<'REG'
Windows Registry Editor Version 5.00

[HKEY_CURRENT_USER\Software\Wine\WineDbg]
"ShowCrashDialog"=dword:00000000

[HKEY_LOCAL_MACHINE\Software\Microsoft\Windows NT\CurrentVersion\FontSubstitutes]
"ＭＳ 明朝"="IPAMincho"
"ＭＳ ゴシック"="IPAGothic"
"MS UI Gothic"="IPAGothic"
REG
} > "$reg"
/usr/lib/wine/wine64 regedit /S "$(/usr/lib/wine/wine64 winepath -w "$reg" 2>/dev/null)" >/dev/null 2>&1
rm -f "$reg"
/usr/bin/wineserver -w
touch "$stamp"
