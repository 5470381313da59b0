#!/usr/bin/env bash
# The resampler's figures: bench_resampler on its own signals, and on a 48 kHz and a 22.05 kHz MP3
# (60 s of pink noise, no Xing frame so that no decoder trims its start) against ffmpeg's decode.
# Usage: bench/resampler/run.sh
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
build=$root/build/release
cmake --preset release -S "$root" >/dev/null
cmake --build "$build" --target bench_resampler >/dev/null
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
for rate in 48000 22050; do
  ffmpeg -hide_banner -loglevel error -nostdin -y -f lavfi \
    -i "anoisesrc=d=60:r=$rate:c=pink:a=0.15:seed=1,aformat=cl=stereo" \
    -c:a libmp3lame -b:a 128k -write_xing 0 "$tmp/noise-$rate.mp3"
done
"$build/bench/resampler/bench_resampler" "$tmp/noise-48000.mp3" "$tmp/noise-22050.mp3"
