#!/usr/bin/env bash
# Soak test: ondabar-play streams a long 128 kbps MP3 from a loopback server that drops every
# connection after a random number of bytes and stalls every connection for a random time, and
# renders into the WAV output in real time; afterwards the rendered PCM must equal the player's
# own offline render of the same file read locally, sample for sample, once silence inserted by
# rebuffering is left out: nothing lost, repeated or changed by the network. While it plays, the
# player's resident memory is sampled every 10 s (resident, anonymous and file-backed pages
# apart from smaps_rollup) into OUT/rss.tsv, plotted into OUT/rss.png (gnuplot), and the spread
# after the first minute is printed.
#
#   bench/peers/soak.sh [--minutes M] [--seed S] [--fast] [--bin DIR] [--out DIR]
#
# Defaults: 30 minutes, a seed from the clock, real-time rendering (--fast renders offline), the
# binaries of build/release (--bin: another build folder, e.g. a copy that is not rebuilt while
# the soak runs), results in build/soak.
set -uo pipefail
cd "$(dirname "$0")/../.."
minutes=30
seed=$(date +%s)
fast=()
bin=build/release
out=build/soak
usage="usage: $0 [--minutes M] [--seed S] [--fast] [--bin DIR] [--out DIR]"
while [ $# -gt 0 ]; do
  case $1 in
    --minutes) minutes=$2; shift 2 ;;
    --seed) seed=$2; shift 2 ;;
    --fast) fast=(--fast); shift ;;
    --bin) bin=$2; shift 2 ;;
    --out) out=$2; shift 2 ;;
    --help) echo "$usage"; exit 0 ;;
    *) echo "$usage" >&2; exit 2 ;;
  esac
done
command -v gnuplot >/dev/null || echo "soak: gnuplot missing (apt-get install gnuplot-nox): no plot" >&2
mkdir -p "$out" || exit 1
for b in tools/ondabar-play bench/peers/faultserve bench/peers/pcmcompare; do
  [ -x "$bin/$b" ] || { echo "soak: $bin/$b missing; build the release preset" >&2; exit 1; }
done
work=$(mktemp -d /tmp/ondabar-soak.XXXXXX)
server_pid=
player_pid=
trap '[ -n "$player_pid" ] && kill "$player_pid" 2>/dev/null; [ -n "$server_pid" ] && kill "$server_pid" 2>/dev/null; rm -rf "$work"' EXIT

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
"$bin/tools/ondabar-play" --output "wav:$work/out.wav" "${fast[@]}" --give-up-after 120 "$url" &
player_pid=$!
# One sample every 10 s of wall time, the first at once: seconds since start, resident, anonymous
# and file-backed resident KiB. Sleeping in 1 s steps ends the sampler soon after the player.
printf 's\trss_kib\tanon_kib\tfile_kib\n' >"$out/rss.tsv"
next=0
while kill -0 "$player_pid" 2>/dev/null; do
  now=$(( $(date +%s) - start ))
  if [ "$now" -ge "$next" ]; then
    # One read of smaps_rollup, so the three figures describe the same moment.
    awk -v s="$now" '$1 == "Rss:" { rss = $2 } $1 == "Anonymous:" { anon = $2 }
      END { if (rss != "") printf "%s\t%s\t%s\t%s\n", s, rss, anon, rss - anon }' \
      "/proc/$player_pid/smaps_rollup" >>"$out/rss.tsv" 2>/dev/null
    next=$((next + 10))
  fi
  sleep 1
done
wait "$player_pid"
rc=$?
player_pid=
echo "soak: ondabar-play ended with status $rc after $(( $(date +%s) - start )) s"

# Flatness after the first minute: the spread of every later sample around the one at 60 s.
awk -F'\t' 'NR > 1 && $1 >= 60 {
    if (base == "") { base = $2; lo = $2; hi = $2 }
    if ($2 < lo) lo = $2; if ($2 > hi) hi = $2; if ($3 > anon) anon = $3; n++ }
  END { if (n == 0) { print "soak: no RSS samples after the first minute"; exit }
    printf "soak: RSS after the first minute (%d samples): %.2f MiB at 60 s, %.2f to %.2f MiB (%+.2f / %+.2f MiB), largest anonymous %.2f MiB\n",
      n, base / 1024, lo / 1024, hi / 1024, (lo - base) / 1024, (hi - base) / 1024, anon / 1024 }' "$out/rss.tsv"
if command -v gnuplot >/dev/null; then
  gnuplot <<PLOT || echo "soak: gnuplot failed" >&2
set terminal png size 800,400
set output "$out/rss.png"
set title "ondabar-play resident memory, $minutes min soak (drop every $drop B, ${stall_s} s stall per connection)"
set xlabel "minutes"
set ylabel "MiB"
set yrange [0:*]
set key bottom right
set grid
plot "$out/rss.tsv" using (\$1/60):(\$2/1024) with lines lw 2 title "RSS", \
     "" using (\$1/60):(\$4/1024) with lines title "file-backed", \
     "" using (\$1/60):(\$3/1024) with lines title "anonymous"
PLOT
  echo "soak: samples in $out/rss.tsv, plot in $out/rss.png"
fi
[ "$rc" -eq 0 ] || exit 1
"$bin/bench/peers/pcmcompare" "$work/reference.wav" "$work/out.wav"
