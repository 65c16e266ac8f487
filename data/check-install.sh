#!/usr/bin/env bash
# Installs a build into a temporary folder (DESTDIR, prefix /usr) and checks what
# the desktop reads there: every file named by the application id, the desktop
# entry and the metainfo accepted by their validators, the icons at their sizes,
# the version in the metainfo and the manual page, and a manual page that formats
# without warnings.
# Usage: check-install.sh BUILD_DIR APP_ID VERSION
set -euo pipefail
build=$1 id=$2 version=$3
dest=$(mktemp -d)
trap 'rm -rf "$dest"' EXIT
fail() { echo "FAIL: $*" >&2; exit 1; }

DESTDIR=$dest cmake --install "$build" --prefix /usr >/dev/null
root=$dest/usr
share=$root/share

bin=$root/bin/contacts
desktop=$share/applications/$id.desktop
metainfo=$share/metainfo/$id.metainfo.xml
man=$share/man/man1/contacts.1
for f in "$bin" "$desktop" "$metainfo" "$man" "$share/icons/hicolor/scalable/apps/$id.svg" \
  "$share/doc/contacts/examples/contacts.xml" "$share/doc/contacts/LICENSE"; do
  [ -f "$f" ] || fail "not installed: ${f#$dest}"
done
[ -x "$bin" ] || fail "the program is not executable"
readelf -d "$bin" | grep -E 'R(UN)?PATH' && fail "the installed program carries a RUNPATH"

desktop-file-validate "$desktop" || fail "desktop-file-validate rejects ${desktop#$dest}"
grep -qx "Icon=$id" "$desktop" || fail "the desktop entry's icon is not $id"
for key in GenericName Keywords; do
  grep -q "^$key=" "$desktop" || fail "the desktop entry has no $key"
done

appstreamcli validate --no-net --explain "$metainfo" || fail "appstreamcli rejects ${metainfo#$dest}"
grep -q "<id>$id</id>" "$metainfo" || fail "the metainfo's id is not $id"
grep -q "<launchable type=\"desktop-id\">$id.desktop</launchable>" "$metainfo" \
  || fail "the metainfo does not launch $id.desktop"
grep -q "<release version=\"$version\"" "$metainfo" || fail "the metainfo's release is not $version"

for size in 16 24 32 48 64 128 256; do
  png=$share/icons/hicolor/${size}x${size}/apps/$id.png
  [ -f "$png" ] || fail "no ${size}x${size} icon"
  got=$(identify -format '%wx%h' "$png")
  [ "$got" = "${size}x${size}" ] || fail "the ${size}x${size} icon is $got"
done

grep -q "\"Contact File Table $version\"" "$man" || fail "the manual page does not give version $version"
warnings=$(LC_ALL=C.UTF-8 groff -k -man -Tutf8 -ww -z "$man" 2>&1)
[ -z "$warnings" ] || fail "the manual page formats with warnings: $warnings"

echo "installed and valid: $id $version"
