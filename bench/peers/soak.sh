#!/usr/bin/env bash
# Soak test: ondabar-play streams a long 128 kbps MP3 from a loopback server that drops every
# connection after a random number of bytes and stalls every connection for a random time, and
# renders into the WAV output in real time; afterwards the rendered PCM must equal the player's
# own offline render of the same file read locally, sample for sample, once silence inserted by
# rebuffering is left out: nothing lost, repeated or changed by the network.
#
#   bench/peers/soak.sh [--minutes M] [--seed S] [--fast]
#
# Defaults: 30 minutes, a seed from the clock, real-time rendering (--fast renders offline).
set -uo pipefail
cd "$(dirname "$0")/../.."
minutes=30
seed=$(date +%s)
fast=()
while [ $# -gt 0 ]; do
  case $1 in
    --minutes) minutes=$2; shift 2 ;;
    --seed) seed=$2; shift 2 ;;
    --fast) fast=(--fast); shift ;;
    *) echo "usage: $0 [--minutes M] [--seed S] [--fast]" >&2; exit 2 ;;
  esac
done
bin=build/release
for b in tools/ondabar-play bench/peers/faultserve bench/peers/pcmcompare; do
  [ -x "$bin/$b" ] || { echo "soak: $bin/$b missing; build the release preset" >&2; exit 1; }
done
work=$(mktemp -d /tmp/ondabar-soak.XXXXXX)
server_pid=
trap '[ -n "$server_pid" ] && kill "$server_pid" 2>/dev/null; rm -rf "$work"' EXIT

seconds=$((minutes * 60))
ffmpeg -nostdin -loglevel error -f lavfi -i "sine=f=440:d=$seconds" -f lavfi -i "anoisesrc=d=$seconds:a=0.05:seed=$seed" \
  -filter_complex "amix=inputs=2" -ac 2 -ar 44100 -c:a libmp3lame -b:a 128k "$work/song.mp3" || exit 1
"$bin/tools/ondabar-play" --output "wav:$work/reference.wav" --fast "$work/song.mp3" || exit 1

# Faults drawn from the seed: each connection is dropped after 200 KiB to 2 MiB and stalls
# for 1 to 12 s somewhere in its first MiB.
RANDOM=$seed
drop=$(( (RANDOM % 1800 + 200) * 1024 ))
stall_at=$(( (RANDOM % 1024) * 1024 ))
stall_s=$(( RANDOM % 12 + 1 ))
echo "soak: $minutes min, seed $seed: drop every $drop bytes, stall ${stall_s} s at byte $stall_at of every connection"
"$bin/bench/peers/faultserve" "$work/song.mp3" --drop-every "$drop" --stall-every "$stall_at:$stall_s" \
  >"$work/server.out" &
server_pid=$!
for _ in $(seq 1 100); do
  url=$(sed -n 's/^listening on //p' "$work/server.out"); [ -n "$url" ] && break; sleep 0.05
done
[ -n "$url" ] || { echo "soak: the server did not start" >&2; exit 1; }

start=$(date +%s)
"$bin/tools/ondabar-play" --output "wav:$work/out.wav" "${fast[@]}" --give-up-after 120 "$url"
rc=$?
echo "soak: ondabar-play ended with status $rc after $(( $(date +%s) - start )) s"
[ "$rc" -eq 0 ] || exit 1
"$bin/bench/peers/pcmcompare" "$work/reference.wav" "$work/out.wav"
