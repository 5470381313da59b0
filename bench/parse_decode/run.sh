#!/usr/bin/env bash
# Parse-and-decode throughput against the ffmpeg tool: makes a 10-minute 128 kbps MP3 and a
# 10-minute AAC file (M4A and ADTS) in a temporary folder, then runs bench_parse_decode on them;
# the MP3 once more with libavcodec as its decoder (ONDABAR_MPEG_DECODER=libavcodec), and, when the
# mpg123 tool is installed, times `mpg123 -t` (decode without output) on it in the same run.
# Usage: bench/parse_decode/run.sh [--runs N]
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
build=$root/build/release
runs=3
[ "${1:-}" = --runs ] && runs=${2:-3}
cmake --preset release -S "$root" >/dev/null
cmake --build "$build" --target bench_parse_decode >/dev/null
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
# Two independent pink noise channels with a slow sweep on top: dense material for the encoders.
source=(-f lavfi -i "anoisesrc=d=600:r=44100:c=pink:a=0.15:seed=1[a];anoisesrc=d=600:r=44100:c=pink:a=0.15:seed=2[b];\
aevalsrc=0.3*sin(2*PI*(200+2*t)*t):s=44100:d=600,asplit[c][d];[a][c]amix=inputs=2[l];[b][d]amix=inputs=2[r];\
[l][r]amerge=inputs=2")
ff() { ffmpeg -hide_banner -loglevel error -nostdin -y "${source[@]}" "$@"; }
ff -c:a libmp3lame -b:a 128k "$tmp/ten-minutes-128k.mp3"
ff -c:a aac -b:a 128k "$tmp/ten-minutes-aac.m4a"
ff -c:a aac -b:a 128k "$tmp/ten-minutes-aac.aac"
bench=$build/bench/parse_decode/bench_parse_decode
echo "MPEG audio decoded by libmpg123 (the default):"
"$bench" --runs "$runs" "$tmp/ten-minutes-128k.mp3" "$tmp/ten-minutes-aac.m4a" "$tmp/ten-minutes-aac.aac"
echo "MPEG audio decoded by libavcodec:"
ONDABAR_MPEG_DECODER=libavcodec "$bench" --runs "$runs" "$tmp/ten-minutes-128k.mp3"
if command -v mpg123 >/dev/null; then
  best=
  for _ in $(seq "$runs"); do
    start=$(date +%s%N)
    mpg123 -q -t "$tmp/ten-minutes-128k.mp3" >/dev/null 2>&1
    ns=$(($(date +%s%N) - start))
    if [ -z "$best" ] || [ "$ns" -lt "$best" ]; then best=$ns; fi
  done
  awk -v ns="$best" 'BEGIN { printf "mpg123 -t: %.1f x real time\n", 600 / (ns / 1e9) }'
else
  echo "mpg123 -t: not measured (the mpg123 tool is not installed)"
fi
