#!/usr/bin/env bash
# The Debian package's round trip on this machine: `cpack` makes
# quillmere_<version>_amd64.deb, `apt-get install ./...deb` installs it with
# its computed Depends, `quillmere` from PATH opens its window under the
# test display (WM class as the desktop entry says, nothing written beside
# the executable), and the package is removed again without a trace.
# Root only (it changes the system); a lock keeps two runs from installing
# at the same time. Exit 77 means skipped, with the reason on stdout.
#   tests/app/package_round_trip_test.sh BUILD
set -uo pipefail
build=$(cd "$1" && pwd)
skip() { echo "SKIPPED: $*"; exit 77; }
fail() { echo "FAIL: $*" >&2; exit 1; }

[ "$(id -u)" -eq 0 ] || skip "needs root to install and remove the package"
[ -n "${DISPLAY:-}" ] || skip "needs a display (run under tests/support/with-servers)"
command -v xdotool >/dev/null || skip "needs xdotool"

exec 9>/run/lock/quillmere-package-test.lock
flock -w 600 9 || fail "another package test held the lock for 10 minutes"
if dpkg-query -W -f='${Status}' quillmere 2>/dev/null | grep -q "install ok installed"; then
  skip "a quillmere package is installed already; this test would remove it"
fi

work=$(mktemp -d /tmp/quillmere-package.XXXXXX)
pid=""
cleanup() {
  [ -n "$pid" ] && kill "$pid" 2>/dev/null
  apt-get remove -y -qq -o DPkg::Lock::Timeout=300 quillmere >/dev/null 2>&1
  rm -rf "$work"
}
trap cleanup EXIT

version=$("$build/quillmere" --version | sed 's/^quillmere //')
(cd "$build" && cpack -B "$work" >"$work/cpack.log" 2>&1) || { cat "$work/cpack.log"; fail "cpack failed"; }
deb=$work/quillmere_${version}_amd64.deb
[ -f "$deb" ] || fail "no $(basename "$deb"); made: $(ls "$work")"
dpkg-deb -f "$deb" Depends | grep -q libwebkit2gtk-4.1 || fail "Depends were not computed: $(dpkg-deb -f "$deb" Depends)"

DEBIAN_FRONTEND=noninteractive apt-get install -y -qq -o DPkg::Lock::Timeout=300 "$deb" \
  >"$work/apt.log" 2>&1 || { cat "$work/apt.log"; fail "apt-get install failed"; }
program=$(command -v quillmere) || fail "quillmere is not on PATH after the install"
[ "$program" = /usr/bin/quillmere ] || fail "quillmere from PATH is $program"
[ "$(quillmere --version)" = "quillmere $version" ] || fail "installed version: $(quillmere --version)"
desktop=/usr/share/applications/org.quillmere.Quillmere.desktop
[ -f "$desktop" ] || fail "no $desktop"
[ -f /usr/share/icons/hicolor/scalable/apps/quillmere.svg ] || fail "no icon"
man -w quillmere >/dev/null 2>&1 || fail "man finds no quillmere(1)"

before=$(ls -A /usr/bin | LC_ALL=C sort)
cd "$work"
# As an installed program starts from the menu: no APPDATA, the XDG folders.
env -u APPDATA XDG_CONFIG_HOME="$work/config" XDG_STATE_HOME="$work/state" \
  quillmere >"$work/out.log" 2>&1 &
pid=$!
window=$(timeout 60 xdotool search --sync --onlyvisible --pid "$pid" --name '^Quillmere$' 2>/dev/null | head -1)
[ -n "$window" ] || { cat "$work/out.log"; fail "the installed program's window never appeared"; }
wm_class=$(xprop -id "$window" WM_CLASS | sed 's/.*, "\(.*\)"$/\1/')
startup_class=$(sed -n 's/^StartupWMClass=//p' "$desktop")
[ "$wm_class" = "$startup_class" ] || fail "WM class '$wm_class', desktop entry says '$startup_class'"
# The page whole first: grep -q would stop reading early, and under pipefail
# curl's broken pipe would count as a failure.
page=$(curl -s --max-time 10 http://127.0.0.1:8765/)
grep -q "Quillmere $version" <<<"$page" || fail "the connect page does not show version $version"
# As a user closes it: Ctrl+Q.
xdotool windowfocus --sync "$window" && xdotool key --clearmodifiers ctrl+q
for _ in $(seq 1 100); do kill -0 "$pid" 2>/dev/null || break; sleep 0.1; done
kill -0 "$pid" 2>/dev/null && fail "the program went on after its window was closed"
wait "$pid"
status=$?
pid=""
[ "$status" -eq 0 ] || { cat "$work/out.log"; fail "the program ended with status $status"; }
after=$(ls -A /usr/bin | LC_ALL=C sort)
[ "$before" = "$after" ] || fail "the program wrote beside its executable: $(comm -13 <(echo "$before") <(echo "$after"))"
[ -f "$work/state/quillmere/window-state" ] || fail "the window state is not in the XDG state folder"

DEBIAN_FRONTEND=noninteractive apt-get remove -y -qq -o DPkg::Lock::Timeout=300 quillmere \
  >"$work/remove.log" 2>&1 || { cat "$work/remove.log"; fail "apt-get remove failed"; }
for f in /usr/bin/quillmere "$desktop" /usr/share/icons/hicolor/scalable/apps/quillmere.svg \
  /usr/share/metainfo/org.quillmere.Quillmere.metainfo.xml /usr/share/man/man1/quillmere.1.gz \
  /usr/share/doc/quillmere; do
  [ ! -e "$f" ] || fail "$f is still there after the removal"
done
echo "package $(basename "$deb") installed, ran and was removed"
