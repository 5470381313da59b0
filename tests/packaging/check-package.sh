#!/usr/bin/env bash
# Builds the Debian package from the release build BUILD with scripts/package (which fails on a
# lintian error or an unexplained warning) and checks it without installing anything: the files
# it holds, the desktop entry, the AppStream metadata, the manual pages against each program's
# --help, the systemd user unit, its dependencies, and that the programs extracted from it run.
#
#   tests/packaging/check-package.sh BUILD VERSION
set -uo pipefail
build=$1
version=$2
root=$(cd "$(dirname "$0")/../.." && pwd)
work=$(mktemp -d /tmp/ondabar-package-check.XXXXXX)
trap 'rm -rf "$work"' EXIT
failures=0
fail() { echo "FAIL: $*" >&2; failures=$((failures + 1)); }

deb=$("$root/scripts/package" --build-dir "$build" --no-build --output "$work" | tail -1) || {
  echo "FAIL: scripts/package failed" >&2; exit 1; }
[ "$(basename "$deb")" = "ondabar_${version}_$(dpkg --print-architecture).deb" ] || fail "package name $deb"

# The files the package must hold.
contents=$(dpkg-deb --contents "$deb" | awk '{ print $6 }' | sed 's|^\./|/|')
for path in /usr/bin/ondabar /usr/bin/ondabar-play /usr/bin/ondabar-station /usr/lib/ondabar/ondabar-tray.so \
            /usr/share/applications/ondabar.desktop \
            /usr/share/icons/hicolor/16x16/apps/ondabar.png /usr/share/icons/hicolor/22x22/apps/ondabar.png \
            /usr/share/icons/hicolor/24x24/apps/ondabar.png /usr/share/icons/hicolor/32x32/apps/ondabar.png \
            /usr/share/icons/hicolor/48x48/apps/ondabar.png /usr/share/icons/hicolor/64x64/apps/ondabar.png \
            /usr/share/icons/hicolor/128x128/apps/ondabar.png /usr/share/icons/hicolor/256x256/apps/ondabar.png \
            /usr/share/icons/hicolor/scalable/apps/ondabar.svg \
            /usr/share/man/man1/ondabar.1.gz /usr/share/man/man1/ondabar-play.1.gz \
            /usr/share/man/man1/ondabar-station.1.gz \
            /usr/share/metainfo/io.github.ondabar.Ondabar.metainfo.xml \
            /usr/lib/systemd/user/ondabar-station.service \
            /usr/share/doc/ondabar/copyright /usr/share/doc/ondabar/changelog.gz; do
  grep -qxF "$path" <<<"$contents" || fail "the package lacks $path"
done
# Nothing outside /usr.
grep -v -E '^/$|^/usr(/|$)' <<<"$contents" | grep . && fail "files outside /usr"

# Dependencies: computed, and Qt the only graphical toolkit among them.
depends=$(dpkg-deb --field "$deb" Depends)
# The libraries opened at run time (codecs, resampler) are listed too, though no binary links them.
for needed in libc6 libqt6widgets6 libcurl4 libssl3 libpulse0 libmpg123-0 libavcodec59 libswresample4 libsoxr0 libshout3; do
  grep -qE "(^|, )$needed( |,|$)" <<<"$depends" || fail "Depends lacks $needed: $depends"
done
gui=$(tr ',' '\n' <<<"$depends" | sed 's/^ *//; s/ .*//' |
      grep -E 'gtk|gdk|x11|xcb|wayland|sdl|cairo|pango|glfw|egl|gl1|qt5|kf[56]' || true)
[ -z "$gui" ] || fail "graphical dependencies other than Qt 6: $gui"

extract=$work/root
dpkg -x "$deb" "$extract"

for program in ondabar ondabar-play ondabar-station; do
  out=$("$extract/usr/bin/$program" --version 2>&1) || fail "$program --version failed: $out"
  [ "$out" = "$program $version" ] || fail "$program --version printed '$out'"
done

# The tray module: every library it needs is named, and the program finds it where it is
# installed (the offscreen platform has no status area, so the client says so and restarts in
# its terminal menu; a module it could not open would be named in the log instead).
module=$extract/usr/lib/ondabar/ondabar-tray.so
ldd "$module" | grep -q 'not found' && fail "the tray module lacks a library: $(ldd "$module")"
mkdir -p "$work/home"
HOME=$work/home XDG_CONFIG_HOME=$work/home/config XDG_CACHE_HOME=$work/home/cache QT_QPA_PLATFORM=offscreen \
  ONDABAR_AUDIO_OUTPUT=null DBUS_SESSION_BUS_ADDRESS= \
  "$extract/usr/bin/ondabar" --verbose --service-url http://127.0.0.1:9 </dev/null >/dev/null 2>"$work/tray.log" &
client=$!
for _ in $(seq 1 100); do
  grep -q -e 'no status area' -e 'tray cannot be shown' "$work/tray.log" && break
  sleep 0.1
done
kill "$client" 2>/dev/null
wait "$client" 2>/dev/null
grep -q 'no status area' "$work/tray.log" || fail "the installed ondabar did not open its tray module: $(cat "$work/tray.log")"

desktop-file-validate "$extract/usr/share/applications/ondabar.desktop" || fail "desktop-file-validate"
metainfo=$extract/usr/share/metainfo/io.github.ondabar.Ondabar.metainfo.xml
appstreamcli validate --no-net "$metainfo" >"$work/appstream" 2>&1 || { cat "$work/appstream"; fail "appstreamcli validate"; }
grep -q '<launchable type="desktop-id">ondabar.desktop</launchable>' "$metainfo" || fail "metainfo launchable"
# The screenshot the metadata names is the one in the repository.
shot=$(sed -n 's|.*<image[^>]*>.*/main/\(docs/[^<]*\)</image>.*|\1|p' "$metainfo")
[ -n "$shot" ] && [ -f "$root/$shot" ] || fail "metainfo screenshot '$shot' is not in the repository"
grep -q "<release version=\"$version\"" "$metainfo" || fail "metainfo has no release $version"

# Manual pages: render without warnings and document every option of the program's --help.
for program in ondabar ondabar-play ondabar-station; do
  page=$extract/usr/share/man/man1/$program.1.gz
  warnings=$(zcat "$page" | LC_ALL=C.UTF-8 MANWIDTH=80 man --warnings -E UTF-8 -l - 2>&1 >/dev/null)
  [ -z "$warnings" ] || fail "$program(1): $warnings"
  text=$(zcat "$page" | LC_ALL=C.UTF-8 MANWIDTH=200 man -E UTF-8 -l - 2>/dev/null | sed 's/‐/-/g')
  grep -q "^NAME" <<<"$text" && grep -q "$program - " <<<"$text" || fail "$program(1) has no NAME line"
  for section in SYNOPSIS DESCRIPTION OPTIONS FILES; do
    grep -qx "$section" <<<"$text" || fail "$program(1) has no $section section"
  done
  # The synopsis is the usage line, not the help pasted into the description.
  sed -n '/^SYNOPSIS/,/^DESCRIPTION/p' <<<"$text" | grep -q "$program \[OPTION" ||
    grep -q "$program \[options\]" <<<"$text" || fail "$program(1) has no usage in its SYNOPSIS"
  sed -n '/^DESCRIPTION/,/^OPTIONS/p' <<<"$text" | grep -qi 'usage:' && fail "$program(1) has its usage in DESCRIPTION"
  for option in $("$extract/usr/bin/$program" --help | grep -oE '(^|[ ,])--[a-z][a-z-]*' | tr -d ' ,' | sort -u); do
    grep -qF -- "$option" <<<"$text" || fail "$program(1) does not document $option"
  done
done

# ondabar(1) names the files it keeps.
files=$(zcat "$extract/usr/share/man/man1/ondabar.1.gz" | LC_ALL=C.UTF-8 MANWIDTH=200 man -E UTF-8 -l - 2>/dev/null |
  sed -n '/^FILES/,/^[A-Z]/p')
for file in ondabar/preferences.json ondabar/stations.m3u '$XDG_CACHE_HOME/ondabar'; do
  grep -qF -- "$file" <<<"$files" || fail "ondabar(1) FILES does not name $file"
done
# The status item's forms are in the icon theme under the names it gives.
for form in playing idle problem; do
  for size in 16x16 22x22 24x24 32x32 48x48 scalable; do
    ls "$extract/usr/share/icons/hicolor/$size/status/ondabar-$form".* >/dev/null 2>&1 ||
      fail "no $size ondabar-$form icon"
  done
done

# The user unit: as documented, and clean for systemd-analyze (ExecStart pointed at the
# extracted program, since verify wants it to exist).
unit=$extract/usr/lib/systemd/user/ondabar-station.service
grep -qx 'ExecStart=/usr/bin/ondabar-station --music %h/Music --listen 127.0.0.1:8037' "$unit" || fail "unit ExecStart"
grep -qx 'Restart=on-failure' "$unit" || fail "unit Restart"
grep -qx 'WantedBy=default.target' "$unit" || fail "unit WantedBy"
if command -v systemd-analyze >/dev/null; then
  mkdir -m 700 "$work/runtime" "$work/units"
  sed "s|/usr/bin/ondabar-station|$extract/usr/bin/ondabar-station|" "$unit" >"$work/units/ondabar-station.service"
  verify=$(XDG_RUNTIME_DIR=$work/runtime systemd-analyze --user verify --man=no \
             "$work/units/ondabar-station.service" 2>&1) || fail "systemd-analyze verify failed"
  [ -z "$verify" ] || fail "systemd-analyze verify: $verify"
else
  echo "note: no systemd-analyze; the unit was not verified"
fi

# The copyright file is machine-readable and the changelog is the packaged version's.
head -1 "$extract/usr/share/doc/ondabar/copyright" | grep -q '^Format: https://www.debian.org/doc/packaging-manuals/copyright-format/1.0/' ||
  fail "copyright format line"
zcat "$extract/usr/share/doc/ondabar/changelog.gz" | sed -n 1p | grep -q "^ondabar ($version)" || fail "changelog version"

if ((failures)); then
  echo "$failures check(s) failed" >&2
  exit 1
fi
echo "package $deb: all checks passed"
