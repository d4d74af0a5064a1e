#!/usr/bin/env bash
# Makes the Debian package of the native build in a scratch folder and checks what it holds:
# kestrum-cli (which runs), its man page, the udev rule for both products with uaccess, the
# postinst that applies the rule, libkestrum with its soname, header and pkg-config file (the
# README's C example built against them runs) and the Python module (which loads it), root's
# ownership and plain modes, and the control fields.
#   check_deb.sh BUILD VERSION SOURCE MULTIARCH
set -euo pipefail
build=$1 version=$2 source=$3 multiarch=$4
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
failures=0
fail() { echo "$*"; failures=$((failures + 1)); }

cpack --config "$build/CPackConfig.cmake" -B "$scratch" -D CPACK_OUTPUT_FILE_PREFIX="$scratch" >/dev/null
arch=$(dpkg --print-architecture)
deb=$scratch/kestrum-cli_${version}_$arch.deb
[[ -f $deb ]] || { echo "no $(basename "$deb") was made:"; ls "$scratch"; exit 1; }

[[ $(dpkg-deb -f "$deb" Package) == kestrum-cli ]] || fail "Package: $(dpkg-deb -f "$deb" Package)"
[[ $(dpkg-deb -f "$deb" Version) == "$version" ]] || fail "Version: $(dpkg-deb -f "$deb" Version)"
[[ $(dpkg-deb -f "$deb" Architecture) == "$arch" ]] || fail "Architecture: $(dpkg-deb -f "$deb" Architecture)"
depends=$(dpkg-deb -f "$deb" Depends)
for library in libhidapi-hidraw0 libc6 libstdc++6; do
  [[ $depends == *"$library"* ]] || fail "Depends lacks $library: $depends"
done
[[ -n $(dpkg-deb -f "$deb" Maintainer) && -n $(dpkg-deb -f "$deb" Description) ]] ||
  fail "no Maintainer or Description"

# Every file with its owner and mode; directories are the ones above them.
files=$(dpkg-deb -c "$deb" | awk '$1 !~ /^d/ {print $1, $2, $6, $7, $8}' | sed 's/ *$//' | LC_ALL=C sort)
major=${version%%.*}
expected=$(LC_ALL=C sort <<FILES
-rwxr-xr-x root/root ./usr/bin/kestrum-cli
-rw-r--r-- root/root ./usr/lib/udev/rules.d/60-kestrum.rules
-rw-r--r-- root/root ./usr/share/man/man1/kestrum-cli.1.gz
-rw-r--r-- root/root ./usr/include/kestrum.h
-rw-r--r-- root/root ./usr/lib/$multiarch/libkestrum.so.$version
lrwxrwxrwx root/root ./usr/lib/$multiarch/libkestrum.so.$major -> libkestrum.so.$version
lrwxrwxrwx root/root ./usr/lib/$multiarch/libkestrum.so -> libkestrum.so.$major
-rw-r--r-- root/root ./usr/lib/$multiarch/pkgconfig/kestrum.pc
-rw-r--r-- root/root ./usr/lib/python3/dist-packages/kestrum.py
FILES
)
[[ $files == "$expected" ]] || { fail "the package holds:"; echo "$files"; }
dpkg-deb -c "$deb" | awk '$1 ~ /^d/ && $2 != "root/root" {print; bad=1} END {exit bad}' ||
  fail "a directory not owned by root"

dpkg-deb -x "$deb" "$scratch/root"
dpkg-deb -e "$deb" "$scratch/control"
[[ $("$scratch/root/usr/bin/kestrum-cli" --version) == "kestrum-cli $version" ]] ||
  fail "the packaged kestrum-cli does not run"
rule=$scratch/root/usr/lib/udev/rules.d/60-kestrum.rules
for product in 0120 0121; do
  grep -Eq "^SUBSYSTEM==\"hidraw\", ATTRS\{idVendor\}==\"1352\", ATTRS\{idProduct\}==\"$product\", TAG\+=\"uaccess\"$" "$rule" ||
    fail "the udev rule does not give access to 1352:$product"
done
man_page=$(gzip -dc "$scratch/root/usr/share/man/man1/kestrum-cli.1.gz")
[[ $man_page == ".TH KESTRUM-CLI 1 "* ]] || fail "the man page has no .TH line"
for word in list config configure io watch --board --j1-dir --j2-dir --pullup --j1 --j2 \
            --interval --count --csv 60-kestrum.rules "EXIT STATUS"; do
  grep -qF -- "$(sed 's/-/\\-/g' <<<"$word")" <<<"$man_page" || fail "the man page does not tell $word"
done
[[ -x $scratch/control/postinst ]] && grep -q 'udevadm trigger' "$scratch/control/postinst" ||
  fail "no postinst that applies the rule"

# The library as a user's program meets it: the soname, the header and pkg-config file of the
# package, the README's C example built with them and run with no board attached, and the
# Python module loading it.
library_dir=$scratch/root/usr/lib/$multiarch
[[ $(objdump -p "$library_dir/libkestrum.so.$version" | sed -n 's/^ *SONAME *//p') == "libkestrum.so.$major" ]] ||
  fail "libkestrum.so.$version has no soname libkestrum.so.$major"
grep -q "libkestrum $major" "$scratch/control/shlibs" 2>/dev/null || fail "no shlibs entry for libkestrum"
cmp -s "$source/lib/kestrum.h" "$scratch/root/usr/include/kestrum.h" || fail "kestrum.h is not the source's"
flags=$(PKG_CONFIG_SYSROOT_DIR=$scratch/root PKG_CONFIG_LIBDIR=$library_dir/pkgconfig pkg-config --cflags --libs kestrum) ||
  fail "pkg-config does not know kestrum"
[[ $(PKG_CONFIG_LIBDIR=$library_dir/pkgconfig pkg-config --modversion kestrum) == "$version" ]] ||
  fail "pkg-config's kestrum is not version $version"
sed -n '/^```c$/,/^```$/p' "$source/README.md" | sed '1d;$d' > "$scratch/example.c"
if cc -std=c99 -Wall -Werror -o "$scratch/example" "$scratch/example.c" $flags; then
  set +e
  LD_LIBRARY_PATH=$library_dir "$scratch/example" >"$scratch/example.out" 2>"$scratch/example.err"
  code=$?
  set -e
  # The build machine has no board.
  [[ $code == 2 && $(cat "$scratch/example.err") == "kestrum: there is no such board" ]] ||
    fail "the README's example gave $code: $(cat "$scratch/example.err")"
else
  fail "the README's C example does not build against the package"
fi
[[ $(LD_LIBRARY_PATH=$library_dir PYTHONPATH=$scratch/root/usr/lib/python3/dist-packages \
     python3 -c 'import kestrum; print(kestrum.version(), kestrum.list_boards())') == "$version []" ]] ||
  fail "the packaged Python module does not load the packaged library"

if [[ $failures -ne 0 ]]; then
  echo "$failures check(s) failed"
  exit 1
fi
echo "kestrum-cli_${version}_$arch.deb: $(dpkg-deb -f "$deb" Depends)"
