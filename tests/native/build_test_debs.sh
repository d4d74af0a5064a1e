#!/usr/bin/env bash
# The packages that linux_cli_usb.sh and the daemon's guest test install, upgrade and remove in
# the guest, made here on the host, where dpkg's tools don't run under emulation: OUT/1 the
# tree's packages, OUT/2 the same tree packaged as the next Debian revision, from a changelog
# with one entry more. Checks that each package of OUT/2 is a later version than its OUT/1 and
# holds the same files.
#   build_test_debs.sh BUILD VERSION SOURCE OUT
set -euo pipefail
build=$1 version=$2 source=$3 out=$4
rm -rf "$out"
mkdir -p "$out/1" "$out/2"
bash "$source/packaging/build_debs.sh" "$build" "$version" "$out/1" >/dev/null

changelog=$source/packaging/debian/changelog
current=$(dpkg-parsechangelog -l "$changelog" -SVersion)
next=${current%-*}-$((${current##*-} + 1))
{
  printf 'kestrum (%s) unstable; urgency=medium\n\n' "$next"
  printf '  * The same tree packaged again, for the upgrade test.\n\n'
  printf ' -- %s  %s\n\n' "$(dpkg-parsechangelog -l "$changelog" -SMaintainer)" "$(date -R)"
  cat "$changelog"
} > "$out/changelog"
bash "$source/packaging/build_debs.sh" "$build" "$version" "$out/2" "$out/changelog" >/dev/null

failures=0
count=0
for first in "$out"/1/*.deb; do
  package=$(dpkg-deb -f "$first" Package)
  second=$(ls "$out"/2/"${package}"_*.deb)
  count=$((count + 1))
  dpkg --compare-versions "$(dpkg-deb -f "$second" Version)" gt "$(dpkg-deb -f "$first" Version)" ||
    { echo "$package: $(basename "$second") is no later than $(basename "$first")"; failures=$((failures + 1)); }
  cmp -s <(dpkg-deb -c "$first" | awk '{print $1, $6}') <(dpkg-deb -c "$second" | awk '{print $1, $6}') ||
    { echo "$package: the two versions hold other files"; failures=$((failures + 1)); }
done
[[ $count == 5 ]] || { echo "$count packages were made, not 5"; failures=$((failures + 1)); }
((failures == 0)) && echo "$current and $next of $(ls "$out/1" | sed 's/_.*//' | tr '\n' ' ')"
exit $((failures > 0))
