#!/usr/bin/env bash
# Makes the release archive of one build in a scratch folder and checks what it holds: the
# shipped kestrum.exe, kestrum-cli.exe and kestrum.dll with its import library, kestrum.h and
# kestrum.py, byte for byte, a readme in Japanese and English that names every message the
# panel can show, shows each command of kestrum-cli and tells of the library, the licence, and
# notices of every part of the toolchain that went into the images.
#   check_archive.sh BUILD NAME SOURCE
set -euo pipefail
build=$1 name=$2 source=$3
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT

cpack --config "$build/CPackConfig.cmake" -B "$scratch" -D CPACK_OUTPUT_FILE_PREFIX="$scratch" >/dev/null
archive=$scratch/$name.zip
[[ -f $archive ]] || { echo "no $name.zip was made"; exit 1; }

listing=$(cd "$scratch" && cmake -E tar tf "$archive" | grep -v '/$' | LC_ALL=C sort)
expected=$(printf "$name/%s\n" README.txt LICENSE.txt THIRD-PARTY-NOTICES.txt kestrum-cli.exe \
                  kestrum.exe kestrum.dll libkestrum.dll.a kestrum.h kestrum.py | LC_ALL=C sort)
[[ $listing == "$expected" ]] || { echo "the archive holds:"; echo "$listing"; exit 1; }

mkdir "$scratch/out"
(cd "$scratch/out" && cmake -E tar xf "$archive")
for file in "$build/kestrum.exe" "$build/kestrum-cli.exe" "$build/kestrum.dll" \
            "$build/libkestrum.dll.a" "$source/lib/kestrum.h" "$source/python/kestrum.py"; do
  cmp "$file" "$scratch/out/$name/$(basename "$file")" ||
    { echo "the archived $(basename "$file") is not the shipped one"; exit 1; }
done

readme=$scratch/out/$name/README.txt
failures=0
# Every message box text, as the program holds it (UTF-16LE) and as the readme tells it.
while IFS= read -r message; do
  needle=$(printf '%s' "$message" | iconv -f UTF-8 -t UTF-16LE | od -An -tx1 | tr -d ' \n')
  od -An -tx1 -v "$build/kestrum.exe" | tr -d ' \n' | grep -q "$needle" ||
    { echo "kestrum.exe does not hold '$message'"; failures=$((failures + 1)); }
  grep -qF "$message" "$readme" || { echo "the readme does not tell '$message'"; failures=$((failures + 1)); }
done <<'MESSAGES'
I/Oボードが接続されていません
I/Oボードとの接続ができませんでした。
I/OボードのUSBポートを抜き差ししてください。
エラー
メッセージ
MESSAGES
version=${name#kestrum-}
head -1 "$readme" | grep -qF "kestrum ${version%-*} (${version##*-})" ||
  { echo "the readme's title does not name version and build"; failures=$((failures + 1)); }
grep -q '^日本語' "$readme" && grep -q '^English' "$readme" ||
  { echo "the readme lacks its Japanese or English part"; failures=$((failures + 1)); }
# An example of each command of kestrum-cli in both parts, and its messages as the program
# holds them and both parts tell them.
japanese=$(sed -n '/^日本語/,/^English/p' "$readme")
english=$(sed -n '/^English/,$p' "$readme")
for part in japanese english; do
  for example in "kestrum-cli list" "kestrum-cli config --board" "kestrum-cli configure --" \
                 "kestrum-cli io --" "kestrum-cli watch --" "kestrum-cli --help"; do
    grep -qF "> $example" <<<"${!part}" ||
      { echo "the readme's $part part has no example of '$example'"; failures=$((failures + 1)); }
  done
done
for message in "The board takes this configuration after it has been unplugged and plugged in again." \
               "did not answer" "could not be opened" "there is no board"; do
  grep -aqF "$message" "$build/kestrum-cli.exe" ||
    { echo "kestrum-cli.exe does not hold '$message'"; failures=$((failures + 1)); }
  for part in japanese english; do
    grep -qF "$message" <<<"${!part}" ||
      { echo "the readme's $part part does not tell '$message'"; failures=$((failures + 1)); }
  done
done
# The library's part in both languages names its files and the function a caller starts with.
for part in japanese english; do
  for word in kestrum.dll libkestrum.dll.a kestrum.h kestrum.py kestrum_open; do
    grep -qF "$word" <<<"${!part}" ||
      { echo "the readme's $part part does not tell '$word'"; failures=$((failures + 1)); }
  done
done
[[ $(head -c 3 "$readme" | od -An -tx1 | tr -d ' ') == efbbbf ]] ||
  { echo "the readme does not start with a UTF-8 byte order mark"; failures=$((failures + 1)); }
notices=$scratch/out/$name/THIRD-PARTY-NOTICES.txt
[[ $(head -c 3 "$notices" | od -An -tx1 | tr -d ' ') == efbbbf ]] ||
  { echo "the notices do not start with a UTF-8 byte order mark"; failures=$((failures + 1)); }
for text in "$readme" "$notices" "$scratch/out/$name/LICENSE.txt"; do
  [[ $(grep -c $'\r$' "$text") == $(wc -l < "$text") ]] ||
    { echo "not every line of $(basename "$text") ends in CR LF"; failures=$((failures + 1)); }
done
tr -d '\r' < "$scratch/out/$name/LICENSE.txt" | cmp -s - "$source/LICENSE" ||
  { echo "LICENSE.txt is not the source's LICENSE"; failures=$((failures + 1)); }
for part in japanese english; do
  for word in LICENSE.txt THIRD-PARTY-NOTICES.txt; do
    grep -qF "$word" <<<"${!part}" ||
      { echo "the readme's $part part does not tell '$word'"; failures=$((failures + 1)); }
  done
done

# What of the toolchain each shipped image carries, from the linker's map beside it (the
# archive members it took and the objects it loaded), and the heading of the notice each
# part asks for. A part that no row knows fails, so that a new one gets its notice.
declare -A owner   # the Debian package of each toolchain file
notice_heading() {   # notice_heading PATH [MEMBER]
  case ${1##*/} in
    libgcc.a|libgcc_eh.a|crtbegin.o|crtend.o|crtfastmath.o) echo "libgcc (GCC)" ;;
    libstdc++.a|libsupc++.a) echo "libstdc++ (GCC)" ;;
    libpthread.a|libwinpthread.a) echo "winpthreads (mingw-w64)" ;;
    *)
      # The runtime and the import libraries of mingw-w64's own package, not another's
      # library that lies beside them (zlib's, say).
      local real
      real=$(realpath -m "$1")
      [[ -v owner["$real"] ]] || owner[$real]=$(dpkg -S "$real" 2>/dev/null | cut -d: -f1 || true)
      case ${owner[$real]} in
        mingw-w64-x86-64-dev|mingw-w64-i686-dev) echo mingw-w64 ;;
        *) return 0 ;;
      esac
      # gdtoa's files, and printf's formatting, which is made of them.
      case ${2#lib*_libmingwex_a-} in
        dmisc.o|dtoa.o|g__fmt.o|g_dfmt.o|g_ffmt.o|g_xfmt.o|gdtoa.o|gethex.o|gmisc.o|hd_init.o|\
        hexnan.o|misc.o|qnan.o|smisc.o|strtodg.o|strtodnrp.o|strtof.o|strtopx.o|sum.o|ulp.o|\
        mingw_pformat.o|mingw_pformatw.o)
          if [[ ${1##*/} == libmingwex.a ]]; then echo "gdtoa (in mingw-w64's libmingwex)"; fi ;;
      esac ;;
  esac
}
for image in kestrum kestrum_cli kestrum_library; do
  map=$build/$image.map
  [[ -f $map ]] || { echo "no linker map $image.map"; failures=$((failures + 1)); continue; }
  parts=$( { awk '/^Archive member included/ {on = 1; next}
                  /^(Discarded input sections|Allocating common symbols|Memory Configuration)/ {on = 0}
                  on && /^\/usr\// {print $1}' "$map"
             awk '$1 == "LOAD" && $2 ~ /^\/usr\/.*\.o$/ {print $2}' "$map"; } |
           sed -E 's#^([^(]+)(\(([^)]*)\))?$#\1 \3#' | LC_ALL=C sort -u)
  [[ -n $parts ]] || { echo "$image.map names no part of the toolchain"; failures=$((failures + 1)); }
  while read -r path member; do
    part=${path##*/}${member:+($member)}
    notice_heading "$path" "$member" > "$scratch/headings"
    headings=$(cat "$scratch/headings")
    [[ -n $headings ]] || { echo "$image takes $part, which no notice covers"; failures=$((failures + 1)); }
    while IFS= read -r heading; do
      [[ -z $heading ]] || grep -qxF "$heading"$'\r' "$notices" ||
        { echo "$image takes $part, but the notices have no '$heading'"; failures=$((failures + 1)); }
    done <<<"$headings"
  done <<<"$parts"
done
((failures == 0)) && echo "$name.zip: the programs, the library, README.txt, the licence and the notices as expected"
exit $((failures > 0))
