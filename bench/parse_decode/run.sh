#!/usr/bin/env bash
# Parse-and-decode throughput against the ffmpeg tool: makes a 10-minute 128 kbps MP3 and a
# 10-minute AAC file (M4A and ADTS) in a temporary folder, then runs bench_parse_decode on them.
# Usage: bench/parse_decode/run.sh [--runs N]
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
build=$root/build/release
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
"$build/bench/parse_decode/bench_parse_decode" "$@" "$tmp/ten-minutes-128k.mp3" "$tmp/ten-minutes-aac.m4a" \
  "$tmp/ten-minutes-aac.aac"
