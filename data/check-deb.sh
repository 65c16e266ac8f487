#!/usr/bin/env bash
# Builds the Debian package as the README says (cmake --workflow --preset package,
# in a copy of the source tree: see copy-tree.sh) and checks it without changing
# the host: its control fields and files (dpkg-deb), no RUNPATH in the program,
# Debian's policy (lintian: no error and no warning), that apt would install it
# with what it depends on (apt-get install --simulate), and that the program
# unpacked from it into a temporary folder starts, shows its window at its place
# and closes cleanly (the e2e test given, in Xvfb).
# Usage: check-deb.sh TREE VERSION E2E_TESTS
set -euo pipefail
tree_src=$1 version=$2 e2e=$3
fail() { echo "FAIL: $*" >&2; exit 1; }

cd "$tree_src"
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
# Named packages: what draws the window and its font; the recommended ones.
names() { tr ',' '\n' | sed -e 's/^ *//' -e 's/[ (].*//' | grep -v '^$'; }
for p in qt6-qpa-plugins fonts-liberation; do
  names <<<"$depends" | grep -qx "$p" || fail "Depends does not name $p: $depends"
done
recommends=$(field Recommends)
for p in qt6-wayland qt6-translations-l10n; do
  names <<<"$recommends" | grep -qx "$p" || fail "Recommends does not name $p: $recommends"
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

# apt would install it, with every package it depends on, from the host's lists.
simulated=$(apt-get install --simulate --no-install-recommends "$PWD/$deb" 2>&1) ||
  fail "apt would not install $deb: $simulated"
grep -q '^Inst contacts ' <<<"$simulated" || fail "apt would not install contacts: $simulated"

# The program as the package unpacks it, started from the temporary folder: its
# window at its place, closed cleanly.
CONTACTS_E2E_PROGRAM="$tree/usr/bin/contacts" "$e2e" \
  --gtest_filter=ProgramInXvfb.StartsAtItsPlaceAndEndsQuietlyWhenClosed || fail "the unpacked program's window"
echo "package valid: $deb"
