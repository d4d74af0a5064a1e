#!/usr/bin/env bash
# Makes the Debian packages of the native tree with dpkg's own tools, as a Debian build would:
# each package of packaging/debian/control gets its install component of the tree, its doc
# folder (copyright, changelog.Debian.gz), its maintainer scripts and, for the library, the
# shlibs, symbols and ldconfig trigger; dpkg-shlibdeps finds the dependencies and
# dpkg-gencontrol writes the control file with the version of the changelog.
#   build_debs.sh BUILD VERSION OUTPUT [CHANGELOG]
# VERSION is the tree's own, which the changelog's last entry must be of; another CHANGELOG
# (one more entry, say) packages the same tree as a later version.
set -euo pipefail
build=$(realpath "$1") version=$2 output=$(realpath "$3")
here=$(dirname "$(realpath "$0")")
changelog=$(realpath "${4:-$here/debian/changelog}")
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
umask 022

# dpkg's tools read debian/control and debian/changelog and write into debian/PACKAGE.
mkdir "$work/debian"
cp "$here/debian/control" "$work/debian/control"
cp "$changelog" "$work/debian/changelog"
cd "$work"
package_version=$(dpkg-parsechangelog -SVersion)
if [[ ${package_version%-*} != "$version" ]]; then
  echo "the changelog's last entry is of $package_version, not of kestrum $version" >&2
  exit 1
fi
# The files' times and the archives' are the changelog entry's, so that a package is the same
# bytes each time it is made from the same tree.
SOURCE_DATE_EPOCH=$(dpkg-parsechangelog -STimestamp)
export SOURCE_DATE_EPOCH
packages=$(sed -n 's/^Package: *//p' debian/control)

is_elf() { [[ $(head -c 4 "$1" | od -An -c | tr -d ' ') == '177ELF' ]]; }

for package in $packages; do
  root=debian/$package
  DESTDIR=$work/$root cmake --install "$build" --prefix /usr --component "$package" >/dev/null
  doc=$root/usr/share/doc/$package
  install -d "$doc"
  install -m 644 "$here/debian/copyright" "$doc/copyright"
  gzip -9nc debian/changelog > "$doc/changelog.Debian.gz"
  chmod 644 "$doc/changelog.Debian.gz"
  # As dh_strip: no debugging symbols, nor the sections that only name the compiler.
  while IFS= read -r -d '' file; do
    is_elf "$file" || continue
    case $file in
      *.so|*.so.*) strip --remove-section=.comment --remove-section=.note --strip-unneeded "$file" ;;
      *) strip --remove-section=.comment --remove-section=.note "$file" ;;
    esac
  done < <(find "$root" -type f -print0)

  install -d "$root/DEBIAN"
  for script in preinst postinst prerm postrm; do
    if [[ -f $here/debian/$package.$script ]]; then
      install -m 755 "$here/debian/$package.$script" "$root/DEBIAN/$script"
    fi
  done
  if [[ -f $here/debian/$package.triggers ]]; then
    install -m 644 "$here/debian/$package.triggers" "$root/DEBIAN/triggers"
  fi
  # As dh_installdeb: every file under /etc is a conffile, which an upgrade leaves as the
  # administrator changed it and only a purge removes.
  if [[ -d $root/etc ]]; then
    (cd "$root" && find etc -type f -printf '/%p\n' | LC_ALL=C sort) > "$root/DEBIAN/conffiles"
    chmod 644 "$root/DEBIAN/conffiles"
  fi
  # A shared library's shlibs line (the upstream version that brought its soname is the
  # least a program needs: no interface has been taken away under it), and its symbols,
  # which dpkg-gensymbols holds against the ones the library exports: it fails on any
  # symbol that the symbols file does not list or that the library lacks.
  while IFS= read -r -d '' library; do
    soname=$(objdump -p "$library" | sed -n 's/^ *SONAME *//p')
    if [[ $soname =~ ^(.*)\.so\.([0-9]+)$ ]]; then
      echo "${BASH_REMATCH[1]} ${BASH_REMATCH[2]} $package (>= $version)" >> "$root/DEBIAN/shlibs"
    fi
  done < <(find "$root" -type f -name '*.so.*' -print0)
  if [[ -f $here/debian/$package.symbols ]]; then
    dpkg-gensymbols -p"$package" -P"$root" -I"$here/debian/$package.symbols" -c4
  fi
  chmod -f 644 "$root/DEBIAN/shlibs" "$root/DEBIAN/symbols" || true
  (cd "$root" && find . -path ./DEBIAN -prune -o -type f -printf '%P\0' | LC_ALL=C sort -z |
     xargs -0r md5sum) > "$root/DEBIAN/md5sums"
  chmod 644 "$root/DEBIAN/md5sums"
done

# Dependencies once every package is staged, so that a program of one that links a library
# of another finds that library's shlibs and symbols in debian/.
for package in $packages; do
  root=debian/$package
  elves=()
  while IFS= read -r -d '' file; do
    if is_elf "$file"; then elves+=("-e$file"); fi
  done < <(find "$root" -path "$root/DEBIAN" -prune -o -type f -print0)
  if [[ ${#elves[@]} -gt 0 ]]; then
    dpkg-shlibdeps -Tdebian/"$package".substvars "${elves[@]}"
  fi
  dpkg-gencontrol -p"$package" -P"$root" -Tdebian/"$package".substvars -V'misc:Depends=' \
    -fdebian/files
  dpkg-deb --root-owner-group --build "$root" "$output" >/dev/null
done
sed 's/ .*//' debian/files
