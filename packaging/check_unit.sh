#!/usr/bin/env bash
# kestrumd's systemd unit as the package installs it, checked by systemd's own tools without a
# running systemd: `systemd-analyze verify` against a root made of the package's files and this
# machine's units (it loads the unit and what it depends on, and checks that every command it
# runs is there and executable), which must end with 0 and print nothing, since it only warns
# of a key or value it does not know; and `systemd-analyze security --offline`, whose exposure
# score is printed and must stay at most THRESHOLD (tenths: 15 is 1.5). A unit with a mistake
# is verified too, so that a verify that sees nothing on this machine can't pass.
#   check_unit.sh BUILD THRESHOLD
# Exit code 77 (skipped) where systemd-analyze is missing or can't verify any unit here.
set -euo pipefail
build=$1 threshold=$2
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT

if ! command -v systemd-analyze >/dev/null; then
  echo "SKIP: systemd-analyze is not installed (Debian's systemd package has it)"
  exit 77
fi
root=$scratch/root
DESTDIR=$root cmake --install "$build" --prefix /usr --component kestrumd >/dev/null
# The units the service is ordered after or pulled in by come from this machine's systemd; the
# commands it runs beside its own from its /usr/bin, as on a merged-/usr system.
systemd_units=$(pkg-config --variable=systemdsystemunitdir systemd 2>/dev/null || echo /usr/lib/systemd/system)
mkdir -p "$root/usr/bin"
find "$systemd_units" -maxdepth 1 \( -name '*.target' -o -name '*.service' -o -name '*.socket' \
     -o -name '*.slice' -o -name '*.mount' \) -exec cp -Pn {} "$root/usr/lib/systemd/system/" \;
ln -s usr/bin "$root/bin"
ln -s usr/sbin "$root/sbin"
unit=$root/usr/lib/systemd/system/kestrumd.service
for command in $(sed -n 's/^Exec[A-Za-z]*=[-@:+!]*\([^ ]*\).*/\1/p' "$unit"); do
  [[ -e $root$command ]] || cp "$command" "$root$command" 2>/dev/null || true
done

verify() {   # verify UNIT: systemd-analyze's words, and 1 when it ended otherwise than with 0
  local code=0
  systemd-analyze verify --man=no --root="$root" "$1" > "$scratch/said" 2>&1 || code=$?
  cat "$scratch/said"
  return $code
}
failures=0
fail() { echo "$*"; failures=$((failures + 1)); }

# The self-check: a mistyped key and a command that is not there.
sed 's/^UMask=/UMsk=/; s|^ExecStart=/usr/bin/kestrumd|ExecStart=/usr/bin/kestrumd-gone|' "$unit" \
  > "$root/usr/lib/systemd/system/kestrumd-broken.service"
broken=$(verify kestrumd-broken.service) && broken_code=0 || broken_code=$?
if [[ $broken != *UMsk* ]]; then
  echo "SKIP: systemd-analyze verify does not see a mistake here (it said: $broken)"
  exit 77
fi
[[ $broken_code != 0 && $broken == *kestrumd-gone* ]] ||
  fail "verify did not fail a unit whose command is missing (exit $broken_code): $broken"
rm "$root/usr/lib/systemd/system/kestrumd-broken.service"

said=$(verify kestrumd.service) && code=0 || code=$?
[[ $code == 0 && -z $said ]] || fail "systemd-analyze verify kestrumd.service: exit $code: $said"
# What Documentation= names is in the package.
for page in $(sed -n 's/^Documentation=//p' "$unit"); do
  [[ $page =~ ^man:([a-z.]+)\(([0-9])\)$ ]] || { fail "Documentation= names $page, not a man page"; continue; }
  [[ -f $root/usr/share/man/man${BASH_REMATCH[2]}/${BASH_REMATCH[1]}.${BASH_REMATCH[2]}.gz ]] ||
    fail "the package has no man page $page"
done

systemd-analyze security --offline=yes --root="$root" --no-pager kestrumd.service > "$scratch/security" 2>&1 || true
grep -v '^✓' "$scratch/security"
score=$(sed -n 's/.*Overall exposure level for kestrumd.service: \([0-9.]*\).*/\1/p' "$scratch/security")
[[ -n $score ]] || fail "systemd-analyze security gave no score"
systemd-analyze security --offline=yes --root="$root" --threshold="$threshold" kestrumd.service \
  >/dev/null 2>&1 || fail "the unit's exposure $score is over $((threshold / 10)).$((threshold % 10))"

((failures == 0)) || { echo "$failures check(s) failed"; exit 1; }
echo "kestrumd.service verified; exposure $score"
