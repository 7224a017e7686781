#!/usr/bin/env bash
# `cmake --install` into a scratch DESTDIR: the program, its desktop entry,
# icons, AppStream file, manual page, copyright file and changelog land where
# a desktop and Debian look for them, and the two validators accept the entry
# and the metainfo as installed.
#   tests/app/install_tree_test.sh BUILD
set -euo pipefail
build=$1
dest=$(mktemp -d /tmp/quillmere-install.XXXXXX)
trap 'rm -rf "$dest"' EXIT
fail() { echo "FAIL: $*" >&2; exit 1; }

DESTDIR=$dest cmake --install "$build" --prefix /usr/local >/dev/null
root=$dest/usr/local
share=$root/share

expected="bin/quillmere
share/applications/org.quillmere.Quillmere.desktop
share/doc/quillmere/changelog.gz
share/doc/quillmere/copyright
share/icons/hicolor/256x256/apps/quillmere.png
share/icons/hicolor/48x48/apps/quillmere.png
share/icons/hicolor/scalable/apps/quillmere.svg
share/man/man1/quillmere.1.gz
share/metainfo/org.quillmere.Quillmere.metainfo.xml"
found=$(cd "$root" && find . -type f | sed 's|^\./||' | LC_ALL=C sort)
[ "$found" = "$expected" ] || fail "installed files differ; expected:
$expected
found:
$found"
[ -x "$root/bin/quillmere" ] || fail "the program is not executable"

# PNG width and height sit big-endian at bytes 16..23 of the header.
png_size() { od -An -tu1 -j16 -N8 "$1" | awk '{ printf "%dx%d", $3*256+$4, $7*256+$8 }'; }
for size in 48 256; do
  got=$(png_size "$share/icons/hicolor/${size}x${size}/apps/quillmere.png")
  [ "$got" = "${size}x${size}" ] || fail "the ${size} px icon is $got"
done

metainfo=$share/metainfo/org.quillmere.Quillmere.metainfo.xml
desktop=$share/applications/org.quillmere.Quillmere.desktop
desktop-file-validate "$desktop" || fail "desktop-file-validate rejects $desktop"
appstreamcli validate --no-net "$metainfo" || fail "appstreamcli rejects the metainfo"
# GNOME finds the entry by the program's application id, a software centre
# by the metainfo's launchable; the component id is the application id too.
app_id=$(sed -n 's/.*APPLICATION_ID\[\] = "\(.*\)";/\1/p' \
  "$(dirname "$0")/../../src/app/include/app/window.hpp")
launchable=$(sed -n 's|.*<launchable type="desktop-id">\(.*\)</launchable>.*|\1|p' "$metainfo")
id=$(sed -n 's|^  <id>\(.*\)</id>$|\1|p' "$metainfo")
[ "$app_id.desktop" = "$(basename "$desktop")" ] || fail "the application id is '$app_id'"
[ "$launchable" = "$(basename "$desktop")" ] || fail "the metainfo launches '$launchable'"
[ "$id" = "$app_id" ] || fail "the component id is '$id'"
field() { sed -n "s/^$1=//p" "$desktop"; }
[ "$(field Exec)" = "quillmere" ] || fail "Exec is '$(field Exec)'"
[ "$(field Icon)" = "quillmere" ] || fail "Icon is '$(field Icon)'"
[ "$(field Terminal)" = "false" ] || fail "Terminal is '$(field Terminal)'"
[ "$(field Categories)" = "Network;FileTransfer;" ] || fail "Categories are '$(field Categories)'"
# The release the metainfo names is the program's own version.
version=$("$root/bin/quillmere" --version) || fail "the installed program does not run"
grep -q "<release version=\"${version#quillmere }\"" "$metainfo" ||
  fail "the metainfo does not list release ${version#quillmere }"
# So do the changelog's latest entry and the manual page's header (read
# whole first, so that no reader stops gzip early).
changelog=$(gzip -dc "$share/doc/quillmere/changelog.gz")
[[ "$changelog" == "quillmere (${version#quillmere }) "* ]] ||
  fail "the changelog begins: ${changelog%%$'\n'*}"
man_page=$(gzip -dc "$share/man/man1/quillmere.1.gz")
grep -q "^\.TH QUILLMERE 1 .* \"$version\"" <<<"$man_page" || fail "the manual page is not for $version"
echo "installed tree as expected ($version)"
