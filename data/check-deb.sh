#!/usr/bin/env bash
# Builds the Debian package as the README says (cmake --workflow --preset package)
# and checks it: its control fields and files (dpkg-deb), no RUNPATH in the
# program, Debian's policy (lintian: no error and no warning). As root, where no
# package of the name is installed already, it also installs the package with apt,
# checks that the installed program's window appears and closes cleanly (the e2e
# test given), and removes the package, checking that nothing of it is left.
# Usage: check-deb.sh SOURCE_DIR VERSION E2E_TESTS
set -euo pipefail
src=$1 version=$2 e2e=$3
fail() { echo "FAIL: $*" >&2; exit 1; }

cd "$src"
cmake --workflow --preset package >/dev/null
deb=build-release/contacts_${version}_amd64.deb
[ -f "$deb" ] || fail "no package $deb"

field() { dpkg-deb -f "$deb" "$1"; }
[ "$(field Package)" = contacts ] || fail "package name $(field Package)"
[ "$(field Version)" = "$version" ] || fail "version $(field Version)"
[ "$(field Architecture)" = amd64 ] || fail "architecture $(field Architecture)"
for f in Maintainer Section Priority Description Installed-Size; do
  [ -n "$(field $f)" ] || fail "no $f"
done
# Dependencies computed from the binary: Qt's widgets and ICU, with versions.
depends=$(field Depends)
for lib in libqt6widgets6 libicu72 libpugixml1v5 libc6; do
  grep -q "$lib (>=" <<<"$depends" || fail "Depends does not name $lib: $depends"
done

files=$(dpkg-deb -c "$deb" | awk '{print $6}')
for f in ./usr/bin/contacts ./usr/share/doc/contacts/copyright ./usr/share/doc/contacts/changelog.gz \
  ./usr/share/man/man1/contacts.1.gz ./usr/share/doc/contacts/examples/contacts.xml \
  ./usr/share/applications/io.github.contacts.Contacts.desktop \
  ./usr/share/metainfo/io.github.contacts.Contacts.metainfo.xml \
  ./usr/share/icons/hicolor/scalable/apps/io.github.contacts.Contacts.svg; do
  grep -qx -- "$f" <<<"$files" || fail "not in the package: $f"
done
for f in ./usr/share/doc/contacts/LICENSE ./usr/share/man/man1/contacts.1; do
  grep -qx -- "$f" <<<"$files" && fail "in the package, against Debian's policy: $f"
done
grep -v -e '^\./$' -e '^\./usr/' <<<"$files" && fail "files outside /usr"

tree=$(mktemp -d)
trap 'rm -rf "$tree"' EXIT
dpkg-deb -x "$deb" "$tree"
readelf -d "$tree/usr/bin/contacts" | grep -E 'R(UN)?PATH' && fail "the program carries a RUNPATH"
head -1 "$tree/usr/share/doc/contacts/copyright" |
  grep -qx 'Format: https://www.debian.org/doc/packaging-manuals/copyright-format/1.0/' ||
  fail "the copyright file is not machine-readable"
zcat "$tree/usr/share/doc/contacts/changelog.gz" | head -1 | grep -q "^contacts ($version)" ||
  fail "the changelog does not start with version $version"

if command -v lintian >/dev/null; then
  lintian --fail-on error,warning --tag-display-limit 0 "$deb" || fail "lintian"
else
  echo "lintian is not installed: policy not checked (scripts/setup.sh test installs it)"
fi

if [ "$(id -u)" -ne 0 ]; then
  echo "not root: the install with apt is not tried"
elif dpkg-query -W -f='${Status}' contacts 2>/dev/null | grep -q 'installed'; then
  echo "a package named contacts is installed already: the install with apt is not tried"
else
  DEBIAN_FRONTEND=noninteractive apt-get install -y "$PWD/$deb" >/dev/null ||
    fail "apt does not install $deb"
  started=0
  CONTACTS_E2E_PROGRAM=/usr/bin/contacts "$e2e" \
    --gtest_filter=ProgramInXvfb.StartsAtItsPlaceAndEndsQuietlyWhenClosed || started=$?
  DEBIAN_FRONTEND=noninteractive apt-get purge -y contacts >/dev/null || fail "apt does not remove contacts"
  [ "$started" -eq 0 ] || fail "the installed program's window"
  [ ! -e /usr/bin/contacts ] || fail "/usr/bin/contacts is left after removal"
  [ ! -e /usr/share/doc/contacts ] || fail "/usr/share/doc/contacts is left after removal"
fi
echo "package valid: $deb"
