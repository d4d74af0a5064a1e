#!/usr/bin/env bash
# Makes the Debian packages of the native build in a scratch folder and checks them: lintian
# finds no error in any (its warnings are printed); each holds its files, owned by root with
# plain modes, its doc folder with the copyright (the LICENSE's terms) and the changelog, and
# its control fields and dependencies; the library package its shlibs, symbols and ldconfig
# trigger; kestrum-cli runs and has its man page and the udev rule for both products with
# uaccess, and its postinst and postrm apply the rules with udev running and pass over it
# without; kestrumd runs and has its unit, its conffile, its man pages and the udev rule that
# gives its group the boards, and its maintainer scripts make its user, apply the rules and
# enable, start, restart and stop the service where systemd runs, and pass over what is not
# there; the README's C example builds against libkestrum-dev and runs, and the Python module
# loads the packaged library.
#   check_deb.sh BUILD VERSION SOURCE MULTIARCH
set -euo pipefail
build=$1 version=$2 source=$3 multiarch=$4
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
failures=0
fail() { echo "$*"; failures=$((failures + 1)); }

mkdir "$scratch/debs"
bash "$source/packaging/build_debs.sh" "$build" "$version" "$scratch/debs" >/dev/null
arch=$(dpkg --print-architecture)
revision=$(dpkg-parsechangelog -l "$source/packaging/debian/changelog" -SVersion)
[[ ${revision%-*} == "$version" ]] || fail "the changelog's last entry is of $revision, not of $version"
major=${version%%.*}
packages="libkestrum1 libkestrum-dev python3-kestrum kestrum-cli kestrumd"
deb() {   # deb PACKAGE: its file (the Python module's is for every architecture)
  if [[ $1 == python3-kestrum ]]; then
    echo "$scratch/debs/${1}_${revision}_all.deb"
  else
    echo "$scratch/debs/${1}_${revision}_$arch.deb"
  fi
}
for package in $packages; do
  file=$(deb "$package")
  [[ -f $file ]] || { echo "no $(basename "$file") was made:"; ls "$scratch/debs"; exit 1; }
  mkdir -p "$scratch/root/$package" "$scratch/control/$package"
  dpkg-deb -x "$file" "$scratch/root/$package"
  dpkg-deb -e "$file" "$scratch/control/$package"
done

# lintian: no error in any package (it then exits 1); what else it says is printed.
set +e
lintian --pedantic --display-info "$scratch"/debs/*.deb > "$scratch/lintian" 2>&1
code=$?
set -e
grep -v '^running with root privileges' "$scratch/lintian" | sed 's/^/lintian: /' || true
if grep -q '^E: ' "$scratch/lintian"; then
  fail "lintian finds errors"
elif [[ $code != 0 ]]; then
  fail "lintian ended with $code"
fi

# Control fields: package, field, the value it must have ('-' for none).
while read -r package field wanted; do
  got=$(dpkg-deb -f "$(deb "$package")" "$field")
  [[ $wanted == - ]] && wanted=
  wanted=${wanted//@REVISION@/$revision}
  [[ $got == "$wanted" ]] || fail "$package's $field is '$got', not '$wanted'"
done <<FIELDS
libkestrum1     Version       @REVISION@
libkestrum1     Architecture  $arch
libkestrum1     Source        kestrum
libkestrum1     Section       libs
libkestrum1     Priority      optional
libkestrum1     Multi-Arch    same
libkestrum1     Homepage      -
libkestrum-dev  Version       @REVISION@
libkestrum-dev  Architecture  $arch
libkestrum-dev  Section       libdevel
libkestrum-dev  Multi-Arch    same
libkestrum-dev  Depends       libkestrum1 (= @REVISION@)
python3-kestrum Version       @REVISION@
python3-kestrum Architecture  all
python3-kestrum Section       python
python3-kestrum Multi-Arch    no
python3-kestrum Depends       libkestrum1 (>= $version), python3
kestrum-cli     Version       @REVISION@
kestrum-cli     Architecture  $arch
kestrum-cli     Section       electronics
kestrum-cli     Priority      optional
kestrum-cli     Multi-Arch    no
kestrumd        Version       @REVISION@
kestrumd        Architecture  $arch
kestrumd        Section       electronics
kestrumd        Priority      optional
kestrumd        Multi-Arch    no
kestrumd        Suggests      mosquitto
FIELDS
# What dpkg-shlibdeps found: every shared library that the ELF files load. kestrum-cli reaches
# the board through libkestrum.so.1, so hidapi comes with libkestrum1.
depends_on() {   # depends_on PACKAGE LIBRARY...
  local package=$1 depends library
  shift
  depends=$(dpkg-deb -f "$(deb "$package")" Depends)
  for library in "$@"; do
    # Debian 13 names some libraries anew for 64-bit time (libmicrohttpd12t64).
    [[ $depends == *"$library "* || $depends == *"${library}t64 "* ]] ||
      fail "$package's Depends lacks $library: $depends"
  done
}
depends_on libkestrum1 libhidapi-hidraw0 libc6 libstdc++6
depends_on kestrum-cli libkestrum1 libc6
depends_on kestrumd adduser, libkestrum1 libmosquitto1 libinih1 libcjson1 libmicrohttpd12 libc6
for package in $packages; do
  file=$(deb "$package")
  description=$(dpkg-deb -f "$file" Description)
  [[ -n $(dpkg-deb -f "$file" Maintainer) && $(wc -l <<<"$description") -gt 2 ]] ||
    fail "$package has no Maintainer or no long description"
done

# Every file of each package with its owner and mode; directories are the ones above them.
files_of() {
  local file
  file=$(deb "$1")
  dpkg-deb -c "$file" | awk '$1 !~ /^d/ {print $1, $2, $6, $7, $8}' | sed 's/ *$//' | LC_ALL=C sort
  dpkg-deb -c "$file" | awk '$1 ~ /^d/ && ($1 != "drwxr-xr-x" || $2 != "root/root") {print "directory", $0}'
}
doc_files() {
  printf -- '-rw-r--r-- root/root ./usr/share/doc/%s/%s\n' "$1" changelog.Debian.gz "$1" copyright
}
libdir=./usr/lib/$multiarch
web_files() {   # the page's files and the OpenAPI document, as daemon/web has them
  local name
  for name in $(cd "$source/daemon/web" && LC_ALL=C ls); do
    printf -- '-rw-r--r-- root/root ./usr/share/kestrumd/%s\n' "$name"
  done
}
while IFS='|' read -r package listing; do
  expected=$({ eval "$listing"; doc_files "$package"; } | LC_ALL=C sort)
  got=$(files_of "$package")
  [[ $got == "$expected" ]] || { fail "$package holds:"; echo "$got"; echo "instead of:"; echo "$expected"; }
done <<'PACKAGES'
libkestrum1|printf '%s\n' "-rw-r--r-- root/root $libdir/libkestrum.so.$version" "lrwxrwxrwx root/root $libdir/libkestrum.so.$major -> libkestrum.so.$version"
libkestrum-dev|printf '%s\n' "-rw-r--r-- root/root ./usr/include/kestrum.h" "-rw-r--r-- root/root $libdir/pkgconfig/kestrum.pc" "lrwxrwxrwx root/root $libdir/libkestrum.so -> libkestrum.so.$major"
python3-kestrum|printf '%s\n' "-rw-r--r-- root/root ./usr/lib/python3/dist-packages/kestrum.py"
kestrum-cli|printf '%s\n' "-rwxr-xr-x root/root ./usr/bin/kestrum-cli" "-rw-r--r-- root/root ./usr/lib/udev/rules.d/60-kestrum.rules" "-rw-r--r-- root/root ./usr/share/man/man1/kestrum-cli.1.gz"
kestrumd|printf '%s\n' "-rwxr-xr-x root/root ./usr/bin/kestrumd" "-rw-r--r-- root/root ./etc/kestrum/kestrumd.conf" "-rw-r--r-- root/root ./usr/lib/systemd/system/kestrumd.service" "-rw-r--r-- root/root ./usr/lib/udev/rules.d/60-kestrumd.rules" "-rw-r--r-- root/root ./usr/share/man/man5/kestrumd.conf.5.gz" "-rw-r--r-- root/root ./usr/share/man/man8/kestrumd.8.gz"; web_files
PACKAGES

# The doc folders: the copyright file is the one in packaging/debian and grants the LICENSE's
# terms; the changelog is the source's.
license_terms=$(sed -n '/^Permission is hereby granted/,$p' "$source/LICENSE")
copyright_terms=$(sed -n '/^License: Expat$/,/^$/p' "$source/packaging/debian/copyright" | sed '1d; s/^ //; s/^\.$//')
[[ $copyright_terms == "$license_terms" ]] || fail "the copyright file's Expat terms are not the LICENSE's"
grep -qx 'Copyright: 2026 the kestrum developers' "$source/packaging/debian/copyright" ||
  fail "the copyright file does not name the kestrum developers as LICENSE does"
for package in $packages; do
  doc=$scratch/root/$package/usr/share/doc/$package
  cmp -s "$doc/copyright" "$source/packaging/debian/copyright" || fail "$package's copyright is not packaging/debian/copyright"
  gzip -dc "$doc/changelog.Debian.gz" | cmp -s - "$source/packaging/debian/changelog" ||
    fail "$package's changelog.Debian.gz is not packaging/debian/changelog"
done

# The control members each package has beside control and md5sums, with their modes.
while read -r package members; do
  got=$(cd "$scratch/control/$package" && for member in *; do
          [[ $member == control || $member == md5sums ]] || echo "$member:$(stat -c %a "$member")"
        done | tr '\n' ' ')
  [[ ${got% } == "$members" ]] || fail "$package's control members are '${got% }', not '$members'"
done <<'MEMBERS'
libkestrum1 shlibs:644 symbols:644 triggers:644
libkestrum-dev
python3-kestrum postinst:755 prerm:755
kestrum-cli postinst:755 postrm:755
kestrumd conffiles:644 postinst:755 postrm:755 prerm:755
MEMBERS
libcontrol=$scratch/control/libkestrum1
[[ $(cat "$libcontrol/shlibs" 2>/dev/null) == "libkestrum $major libkestrum1 (>= $version)" ]] ||
  fail "libkestrum1's shlibs: $(cat "$libcontrol/shlibs" 2>/dev/null)"
[[ $(cat "$libcontrol/triggers" 2>/dev/null) == "activate-noawait ldconfig" ]] ||
  fail "libkestrum1 does not activate ldconfig's trigger: $(cat "$libcontrol/triggers" 2>/dev/null)"
# The symbols file lists exactly what the library exports, which is the header's functions.
exported=$(objdump -T "$scratch/root/libkestrum1/usr/lib/$multiarch/libkestrum.so.$version" |
           awk '$2 == "g" && $4 == ".text" {print $NF}' | LC_ALL=C sort)
listed=$(sed -n 's/^ \([a-z_]*\)@Base .*/\1/p' "$libcontrol/symbols" | LC_ALL=C sort)
declared=$(sed -n 's/^KESTRUM_API .*KESTRUM_CALL \**\(kestrum_[a-z_]*\)(.*/\1/p' "$source/lib/kestrum.h" | LC_ALL=C sort)
[[ $listed == "$exported" && $listed == "$declared" ]] ||
  fail "the symbols file lists $(echo $listed), the library exports $(echo $exported), kestrum.h declares $(echo $declared)"
head -1 "$libcontrol/symbols" | grep -qx "libkestrum.so.$major libkestrum1 #MINVER#" ||
  fail "the symbols file is not of libkestrum.so.$major in libkestrum1"

cli_root=$scratch/root/kestrum-cli
[[ $(LD_LIBRARY_PATH=$scratch/root/libkestrum1/usr/lib/$multiarch "$cli_root/usr/bin/kestrum-cli" --version) == "kestrum-cli $version" ]] ||
  fail "the packaged kestrum-cli does not run"
rule=$cli_root/usr/lib/udev/rules.d/60-kestrum.rules
for product in 0120 0121; do
  grep -Eq "^SUBSYSTEM==\"hidraw\", ATTRS\{idVendor\}==\"1352\", ATTRS\{idProduct\}==\"$product\", TAG\+=\"uaccess\"$" "$rule" ||
    fail "the udev rule does not give access to 1352:$product"
done
man_page=$(gzip -dc "$cli_root/usr/share/man/man1/kestrum-cli.1.gz")
[[ $man_page == ".TH KESTRUM-CLI 1 "* ]] || fail "the man page has no .TH line"
for word in list config configure io watch --board --j1-dir --j2-dir --pullup --j1 --j2 \
            --interval --count --csv 60-kestrum.rules "EXIT STATUS"; do
  grep -qF -- "$(sed 's/-/\\-/g' <<<"$word")" <<<"$man_page" || fail "the man page does not tell $word"
done

# kestrum-cli's postinst and postrm against a stand-in udevadm that logs its arguments; its
# control command fails as where no udev runs. Case: script, argument, whether udevadm is
# there (yes, no, down: there but no udev running, trigger-fails), the calls it must get.
mkdir -p "$scratch/udev/yes" "$scratch/udev/down" "$scratch/udev/trigger-fails" "$scratch/udev/no"
for kind in yes down trigger-fails; do
  cat > "$scratch/udev/$kind/udevadm" <<EOF
#!/bin/sh
echo "\$*" >> "$scratch/udev/calls"
case "$kind:\$1" in down:control|trigger-fails:trigger) exit 1 ;; esac
exit 0
EOF
  chmod +x "$scratch/udev/$kind/udevadm"
done
reload='control --reload-rules;trigger --subsystem-match=hidraw --action=change;'
while read -r script argument udevadm calls; do
  [[ $calls == - ]] && calls=
  calls=${calls//@RELOAD@/$reload}
  rm -f "$scratch/udev/calls"
  set +e
  PATH=$scratch/udev/$udevadm /bin/sh "$scratch/control/kestrum-cli/$script" "$argument" \
    > "$scratch/udev/out" 2>&1
  code=$?
  set -e
  got=
  if [[ -f $scratch/udev/calls ]]; then got=$(tr '\n' ';' < "$scratch/udev/calls"); fi
  [[ $code == 0 && $got == "$calls" ]] ||
    fail "$script $argument with udevadm $udevadm: exit $code, calls '$got', wanted 0 and '$calls' ($(cat "$scratch/udev/out"))"
done <<'CASES'
postinst configure     yes           @RELOAD@
postinst configure     down          control --reload-rules;
postinst configure     trigger-fails @RELOAD@
postinst configure     no            -
postinst abort-upgrade yes           -
postrm   remove        yes           @RELOAD@
postrm   remove        down          control --reload-rules;
postrm   remove        no            -
postrm   purge         yes           -
postrm   upgrade       yes           -
postrm   abort-install yes           @RELOAD@
CASES

# kestrumd: it runs on the packaged library; its configuration is the sample, a conffile; its
# unit runs it as its own user, whose group the udev rule gives both products' nodes; its man
# pages tell what it reads and does. (linux.packaging.unit verifies the unit with systemd.)
daemon_root=$scratch/root/kestrumd
[[ $(LD_LIBRARY_PATH=$scratch/root/libkestrum1/usr/lib/$multiarch "$daemon_root/usr/bin/kestrumd" --version) == "kestrumd $version" ]] ||
  fail "the packaged kestrumd does not run"
[[ $(cat "$scratch/control/kestrumd/conffiles") == /etc/kestrum/kestrumd.conf ]] ||
  fail "kestrumd's conffiles: $(cat "$scratch/control/kestrumd/conffiles")"
cmp -s "$daemon_root/etc/kestrum/kestrumd.conf" "$source/daemon/kestrumd.conf" ||
  fail "/etc/kestrum/kestrumd.conf is not daemon/kestrumd.conf"
unit=$daemon_root/usr/lib/systemd/system/kestrumd.service
for line in "User=_kestrumd" "Group=_kestrumd" "ExecStart=/usr/bin/kestrumd" "DeviceAllow=char-hidraw rw" \
            "WantedBy=multi-user.target"; do
  grep -qxF "$line" "$unit" || fail "the unit has no line $line"
done
rule=$daemon_root/usr/lib/udev/rules.d/60-kestrumd.rules
for product in 0120 0121; do
  grep -Eq "^SUBSYSTEM==\"hidraw\", ATTRS\{idVendor\}==\"1352\", ATTRS\{idProduct\}==\"$product\", GROUP=\"_kestrumd\", MODE=\"0660\"$" "$rule" ||
    fail "kestrumd's udev rule does not give 1352:$product to the group _kestrumd"
done
while read -r page title words; do
  text=$(gzip -dc "$daemon_root/usr/share/man/$page.gz")
  [[ $text == ".TH $title "* ]] || fail "$page has no .TH $title line"
  for word in $words; do
    grep -qF -- "$(sed 's/-/\\-/g' <<<"$word")" <<<"$text" || fail "$page does not tell $word"
  done
done <<'PAGES'
man8/kestrumd.8 KESTRUMD --config --broker --interval --board --id --no-discovery --verbose SIGHUP SIGTERM _kestrumd 60-kestrumd.rules kestrumd.conf systemctl EXIT
man5/kestrumd.conf.5 KESTRUMD.CONF [daemon] [mqtt] [homeassistant] [board id boards interval rescan verbose broker username password_file password ca_file ca_path cert_file key_file prefix keepalive discovery label
PAGES
# Every man page formats without a warning, and no paragraph macro carries text: troff drops
# it without a word (".PP A password file..." lost its sentence so).
for page in "$cli_root/usr/share/man/man1/kestrum-cli.1.gz" \
            "$daemon_root/usr/share/man/man5/kestrumd.conf.5.gz" \
            "$daemon_root/usr/share/man/man8/kestrumd.8.gz"; do
  name=$(basename "$page" .gz)
  warnings=$(gzip -dc "$page" | groff -man -ww -z -Tutf8 2>&1)
  [[ -z $warnings ]] || fail "$name has formatting warnings: $warnings"
  dropped=$(gzip -dc "$page" | grep -nE '^\.(PP|LP|P)[[:space:]]+[^[:space:]]' || true)
  [[ -z $dropped ]] || fail "$name has text on a paragraph macro, which troff drops: $dropped"
done
# Each setting of the sample file is in kestrumd.conf(5).
conf_page=$(gzip -dc "$daemon_root/usr/share/man/man5/kestrumd.conf.5.gz")
for key in $(sed -n 's/^;\([a-z_]*\) = .*/\1/p' "$source/daemon/kestrumd.conf" | sort -u); do
  grep '^\.B' <<<"$conf_page" | grep -qw -- "$key" || fail "kestrumd.conf(5) does not tell $key"
done

# kestrumd's maintainer scripts against stand-ins that log their arguments: getent (the user
# there or not), adduser, udevadm (there and running, down, absent), deb-systemd-helper (the
# unit enabled before or not), deb-systemd-invoke and systemctl. Where systemd runs is told
# by /run/systemd/system, which the scripts are run with pointed at a folder of the test's:
# there or not. Case: script, arguments, what is there (user, udev, disabled, systemd), the
# calls they must make. (What the postrm does to the boards' nodes, which this machine has none
# of, is checked in the guest by linux.usb.daemon.)
stand_ins=$scratch/daemon-stand-ins
mkdir -p "$stand_ins/bin" "$stand_ins/systemd"
for command in getent adduser udevadm deb-systemd-helper deb-systemd-invoke systemctl; do
  cat > "$stand_ins/bin/$command" <<EOF
#!/bin/sh
echo "$command \$*" >> "$stand_ins/calls"
read -r there < "$stand_ins/there"
case "$command:\$1:\$2:\$there" in
  getent:*:*:*user*) exit 0 ;;
  getent:*) exit 2 ;;
  udevadm:control:*:*udev-down*) exit 1 ;;
  deb-systemd-helper:--quiet:was-enabled:*disabled*) exit 1 ;;
esac
exit 0
EOF
  chmod +x "$stand_ins/bin/$command"
done
ln -s "$(command -v rm)" "$stand_ins/bin/rm"
declare -A daemon_calls=(
  [user]='getent passwd _kestrumd;adduser --system --group --home /nonexistent --no-create-home --comment kestrum board daemon --quiet _kestrumd;'
  [udev]='udevadm control --reload-rules;udevadm trigger --subsystem-match=hidraw --action=change;udevadm settle --timeout=10;'
  [udev-down]='udevadm control --reload-rules;'
  [enable]='deb-systemd-helper unmask kestrumd.service;deb-systemd-helper --quiet was-enabled kestrumd.service;deb-systemd-helper enable kestrumd.service;'
  [keep-disabled]='deb-systemd-helper unmask kestrumd.service;deb-systemd-helper --quiet was-enabled kestrumd.service;deb-systemd-helper update-state kestrumd.service;'
  [start]='systemctl --system daemon-reload;deb-systemd-invoke start kestrumd.service;'
  [restart]='systemctl --system daemon-reload;deb-systemd-invoke restart kestrumd.service;'
  [stop]='deb-systemd-invoke stop kestrumd.service;'
  [reload-udev]='udevadm control --reload-rules;'
  [forget]='systemctl --system daemon-reload;'
  [purge]='deb-systemd-helper purge kestrumd.service;'
)
for script in postinst prerm postrm; do
  sed "s|/run/systemd/system|$stand_ins/systemd/system|g; s|/var/lib/kestrum|$stand_ins/state|g" \
    "$scratch/control/kestrumd/$script" > "$stand_ins/$script"
done
while read -r script arguments there wanted; do
  [[ $wanted == - ]] && wanted=
  expected=
  for part in ${wanted//,/ }; do
    [[ -n ${daemon_calls[$part]:-} ]] || { fail "no calls named $part"; continue; }
    expected+=${daemon_calls[$part]}
  done
  # A user that is there is looked up and not made again.
  [[ $there != *user* ]] || expected=${expected//adduser --system --group --home \/nonexistent --no-create-home --comment kestrum board daemon --quiet _kestrumd;/}
  echo "$there" > "$stand_ins/there"
  rm -rf "$stand_ins/calls" "$stand_ins/systemd/system"
  [[ $there != *systemd* ]] || mkdir "$stand_ins/systemd/system"
  mkdir -p "$stand_ins/state" && touch "$stand_ins/state/modbus-units"
  if [[ $there == *no-udev* ]]; then mv "$stand_ins/bin/udevadm" "$stand_ins/udevadm.away"; fi
  set +e
  PATH=$stand_ins/bin /bin/sh "$stand_ins/$script" ${arguments//,/ } > "$stand_ins/out" 2>&1
  code=$?
  set -e
  if [[ -f $stand_ins/udevadm.away ]]; then mv "$stand_ins/udevadm.away" "$stand_ins/bin/udevadm"; fi
  got=
  [[ -f $stand_ins/calls ]] && got=$(tr '\n' ';' < "$stand_ins/calls")
  [[ $code == 0 && $got == "$expected" ]] ||
    fail "kestrumd's $script ${arguments//,/ } ($there): exit $code, calls '$got', wanted 0 and '$expected' ($(cat "$stand_ins/out"))"
  # The state directory goes with a purge alone.
  [[ -e $stand_ins/state/modbus-units ]] && kept=yes || kept=no
  [[ "$script $arguments" == "postrm purge" ]] && keep=no || keep=yes
  [[ $kept == "$keep" ]] ||
    fail "kestrumd's $script ${arguments//,/ }: /var/lib/kestrum kept: $kept, wanted $keep"
done <<'CASES'
postinst configure                       udev,systemd             user,udev,enable,start
postinst configure,1.0.0-1               user,udev,systemd        user,udev,enable,restart
postinst configure,1.0.0-1               user,udev,systemd,disabled user,udev,keep-disabled,restart
postinst configure                       udev                     user,udev,enable
postinst configure                       udev-down                user,udev-down,enable
postinst configure                       no-udev                  user,enable
postinst abort-upgrade,1.0.0-2           user,udev,systemd        enable,restart
prerm    remove                          systemd                  stop
prerm    remove                          -                        -
prerm    upgrade,1.0.0-2                 systemd                  -
postrm   remove                          udev,systemd             reload-udev,forget
postrm   remove                          udev-down,systemd        udev-down,forget
postrm   remove                          no-udev                  -
postrm   upgrade,1.0.0-2                 udev,systemd             -
postrm   purge                           udev                     purge
postrm   abort-install                   udev                     reload-udev
CASES

# The library as a user's program meets it: the soname, the header and pkg-config file of
# libkestrum-dev, the README's C example built with them and run with no board attached, and
# the Python module loading it.
library_dir=$scratch/root/libkestrum1/usr/lib/$multiarch
dev_root=$scratch/root/libkestrum-dev
cp -a "$dev_root/usr/lib/$multiarch/libkestrum.so" "$library_dir/"
[[ $(objdump -p "$library_dir/libkestrum.so.$version" | sed -n 's/^ *SONAME *//p') == "libkestrum.so.$major" ]] ||
  fail "libkestrum.so.$version has no soname libkestrum.so.$major"
cmp -s "$source/lib/kestrum.h" "$dev_root/usr/include/kestrum.h" || fail "kestrum.h is not the source's"
flags=$(PKG_CONFIG_SYSROOT_DIR=$dev_root PKG_CONFIG_LIBDIR=$dev_root/usr/lib/$multiarch/pkgconfig pkg-config --cflags --libs kestrum) ||
  fail "pkg-config does not know kestrum"
flags=${flags//-L$dev_root/-L$scratch/root/libkestrum1}
[[ $(PKG_CONFIG_LIBDIR=$dev_root/usr/lib/$multiarch/pkgconfig pkg-config --modversion kestrum) == "$version" ]] ||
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
  fail "the README's C example does not build against the packages"
fi
[[ $(LD_LIBRARY_PATH=$library_dir PYTHONPATH=$scratch/root/python3-kestrum/usr/lib/python3/dist-packages \
     python3 -c 'import kestrum; print(kestrum.version(), kestrum.list_boards())') == "$version []" ]] ||
  fail "the packaged Python module does not load the packaged library"

if [[ $failures -ne 0 ]]; then
  echo "$failures check(s) failed"
  exit 1
fi
for file in "$scratch"/debs/*.deb; do
  echo "$(basename "$file"): $(dpkg-deb -f "$file" Depends)"
done
