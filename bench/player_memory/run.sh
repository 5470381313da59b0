#!/usr/bin/env bash
# Memory and shared libraries of `ondabar-play --output null` while it plays an MP3: peak RSS
# (VmHWM), anonymous and file-backed resident memory (smaps_rollup), and the shared libraries it
# has mapped, sampled after some seconds of playback, medians of N runs. The MP3 (a 128 kbps tone
# at 44.1 kHz, or at --rate) is served from a loopback HTTP server the script starts and stops.
# Usage: bench/player_memory/run.sh [--runs N] [--seconds S] [--rate HZ] [--player PATH] [--list]
#   --player  another ondabar-play binary (to compare builds); default build/release's
#   --list    also print the mapped libraries of the last run
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
runs=3 seconds=8 rate=44100 player= list=0
while (($#)); do
  case $1 in
    --runs) runs=$2; shift 2 ;;
    --seconds) seconds=$2; shift 2 ;;
    --rate) rate=$2; shift 2 ;;
    --player) player=$2; shift 2 ;;
    --list) list=1; shift ;;
    *) echo "usage: $0 [--runs N] [--seconds S] [--rate HZ] [--player PATH] [--list]" >&2; exit 2 ;;
  esac
done
if [ -z "$player" ]; then
  cmake --preset release -S "$root" >/dev/null
  cmake --build "$root/build/release" --target ondabar-play >/dev/null
  player=$root/build/release/tools/ondabar-play
fi
tmp=$(mktemp -d)
server=
cleanup() {
  [ -n "$server" ] && kill "$server" 2>/dev/null || true
  rm -rf "$tmp"
}
trap cleanup EXIT
ffmpeg -hide_banner -loglevel error -nostdin -y -f lavfi -i "sine=f=440:d=$((seconds + 60)),aformat=cl=stereo" \
  -c:a libmp3lame -b:a 128k -ar "$rate" "$tmp/tone.mp3"
port=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
python3 -m http.server "$port" --bind 127.0.0.1 --directory "$tmp" >/dev/null 2>&1 &
server=$!
for _ in $(seq 50); do
  curl -sf -o /dev/null "http://127.0.0.1:$port/tone.mp3" -r 0-0 && break
  sleep 0.1
done

kib() { awk -v k="$1" '$1 == k ":" { print $2 }' "$2"; }
results=()
for _ in $(seq "$runs"); do
  "$player" --output null "http://127.0.0.1:$port/tone.mp3" </dev/null >/dev/null 2>&1 &
  pid=$!
  sleep "$seconds"
  hwm=$(kib VmHWM "/proc/$pid/status")
  anon=$(kib Anonymous "/proc/$pid/smaps_rollup")
  rss=$(kib Rss "/proc/$pid/smaps_rollup")
  awk '$6 ~ /\.so/ { print $6 }' "/proc/$pid/maps" | sort -u >"$tmp/libraries"
  libs=$(wc -l <"$tmp/libraries")
  kill "$pid"
  wait "$pid" 2>/dev/null || true
  results+=("$hwm $anon $((rss - anon)) $libs")
done
printf '%s\n' "${results[@]}" | awk -v runs="$runs" '
  { hwm[NR] = $1; anon[NR] = $2; file[NR] = $3; libs[NR] = $4 }
  function median(a,   n, i, j, t) {
    n = runs
    for (i = 1; i <= n; i++) for (j = i + 1; j <= n; j++) if (a[j] < a[i]) { t = a[i]; a[i] = a[j]; a[j] = t }
    return a[int((n + 1) / 2)]
  }
  END {
    printf "peak RSS %.1f MiB, anonymous %.1f MiB, file-backed %.1f MiB, %d shared libraries (medians of %d)\n",
      median(hwm) / 1024, median(anon) / 1024, median(file) / 1024, median(libs), runs
  }'
if [ "$list" = 1 ]; then
  xargs -n1 basename <"$tmp/libraries" | tr '\n' ' '
  echo
fi
