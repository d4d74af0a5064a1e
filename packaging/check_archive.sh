#!/usr/bin/env bash
# Makes the release archive of one build in a scratch folder and checks what it holds: the
# shipped kestrum.exe byte for byte, and a readme in Japanese and English that names every
# message the program can show.   check_archive.sh BUILD NAME
set -euo pipefail
build=$1 name=$2
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT

cpack --config "$build/CPackConfig.cmake" -B "$scratch" -D CPACK_OUTPUT_FILE_PREFIX="$scratch" >/dev/null
archive=$scratch/$name.zip
[[ -f $archive ]] || { echo "no $name.zip was made"; exit 1; }

listing=$(cd "$scratch" && cmake -E tar tf "$archive" | grep -v '/$' | sort)
expected=$(printf '%s\n' "$name/README.txt" "$name/kestrum.exe")
[[ $listing == "$expected" ]] || { echo "the archive holds:"; echo "$listing"; exit 1; }

mkdir "$scratch/out"
(cd "$scratch/out" && cmake -E tar xf "$archive")
cmp "$build/kestrum.exe" "$scratch/out/$name/kestrum.exe" ||
  { echo "the archived kestrum.exe is not the shipped one"; exit 1; }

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
[[ $(head -c 3 "$readme" | od -An -tx1 | tr -d ' ') == efbbbf ]] ||
  { echo "the readme does not start with a UTF-8 byte order mark"; failures=$((failures + 1)); }
grep -q $'\r$' "$readme" || { echo "the readme's lines do not end in CR LF"; failures=$((failures + 1)); }
((failures == 0)) && echo "$name.zip: kestrum.exe and README.txt as expected"
exit $((failures > 0))
