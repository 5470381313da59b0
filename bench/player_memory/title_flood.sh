#!/usr/bin/env bash
# Memory of `ondabar-play --events jsonl --output null` on an endless ICY stream that changes its
# title after every INTERVAL bytes (icy-metaint INTERVAL), sent as fast as the player reads,
# beside the same stream without titles: peak RSS (VmHWM) after some seconds, medians of N runs,
# and the title events written. The stream (a 128 kbps MP3 tone looped) comes from the test
# fault server (bench/peers/faultserve) on loopback, started and stopped by this script.
# Usage: bench/player_memory/title_flood.sh [--runs N] [--seconds S] [--interval BYTES] [--player PATH]
#   --player  another ondabar-play binary (to compare builds); default build/release's
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
runs=3 seconds=20 interval=1 player=
while (($#)); do
  case $1 in
    --runs) runs=$2; shift 2 ;;
    --seconds) seconds=$2; shift 2 ;;
    --interval) interval=$2; shift 2 ;;
    --player) player=$2; shift 2 ;;
    *) echo "usage: $0 [--runs N] [--seconds S] [--interval BYTES] [--player PATH]" >&2; exit 2 ;;
  esac
done
cmake --preset release -S "$root" >/dev/null
targets=(faultserve)
[ -z "$player" ] && targets+=(ondabar-play)
cmake --build "$root/build/release" --target "${targets[@]}" >/dev/null
[ -z "$player" ] && player=$root/build/release/tools/ondabar-play
faultserve=$root/build/release/bench/peers/faultserve

tmp=$(mktemp -d)
servers=()
cleanup() {
  for pid in "${servers[@]}"; do kill "$pid" 2>/dev/null || true; done
  rm -rf "$tmp"
}
trap cleanup EXIT
ffmpeg -hide_banner -loglevel error -nostdin -y -f lavfi -i "sine=f=440:d=60,aformat=cl=stereo" \
  -c:a libmp3lame -b:a 128k -ar 44100 "$tmp/tone.mp3"

# serve NAME ARGS...: starts faultserve, sets url_NAME from its "listening on URL" line.
serve() {
  local name=$1
  shift
  "$faultserve" "$tmp/tone.mp3" "$@" >"$tmp/$name.url" &
  servers+=($!)
  for _ in $(seq 100); do
    grep -q '^listening on ' "$tmp/$name.url" && break
    sleep 0.05
  done
  printf -v "url_$name" '%s' "$(sed -n 's/^listening on //p' "$tmp/$name.url")"
}
serve plain --live
serve titles --icy-titles "$interval"

kib() { awk -v k="$1" '$1 == k ":" { print $2 }' "$2"; }
measure() { # URL: "peak-RSS-KiB title-events"
  "$player" --events jsonl --output null "$1" </dev/null >"$tmp/events.jsonl" 2>/dev/null &
  local pid=$!
  sleep "$seconds"
  local hwm
  hwm=$(kib VmHWM "/proc/$pid/status")
  kill "$pid"
  wait "$pid" 2>/dev/null || true
  echo "$hwm $(grep -c '"event":"streamTitle"' "$tmp/events.jsonl" || true)"
}
results=()
for _ in $(seq "$runs"); do
  results+=("$(measure "$url_plain") $(measure "$url_titles")")
done
printf '%s\n' "${results[@]}" | awk -v runs="$runs" -v seconds="$seconds" -v interval="$interval" '
  { plain[NR] = $1; titled[NR] = $3; events[NR] = $4 }
  function median(a,   n, i, j, t) {
    n = runs
    for (i = 1; i <= n; i++) for (j = i + 1; j <= n; j++) if (a[j] < a[i]) { t = a[i]; a[i] = a[j]; a[j] = t }
    return a[int((n + 1) / 2)]
  }
  END {
    p = median(plain); t = median(titled)
    printf "peak RSS after %d s: without titles %.1f MiB, a new title every %d bytes %.1f MiB (%+.2f MiB); %d title events (medians of %d)\n",
      seconds, p / 1024, interval, t / 1024, (t - p) / 1024, median(events), runs
  }'
