#!/usr/bin/env bash
# Measures ondabar-play side by side with mpv, mpg123, ffplay and gst-launch-1.0 playbin, all
# playing the same 128 kbps MP3 from the same loopback server into the same PulseAudio null sink
# (a private daemon this script starts). Prints a Markdown table (medians and spreads). "deps" is
# the floor of ondabar-play's own dependencies (bench/player_memory/Floor.cpp: one libcurl
# transfer, libmpg123, one PulseAudio stream), measured in the real-time runs only.
#
#   bench/peers/run.sh [--runs N] [--skip-faults] [--faults-only] [--stuck-only]
#                      [--players "ondabar mpg123 ..."] [--bin DIR]
#
# --stuck-only runs the stuck server alone, N times per player, and prints each run's timeline:
# first audio, when the stall began and ended at the server (its --timeline), when the sound
# stopped and came back at the sink, and the requests the player made.
# Needs a release build (scripts/bootstrap); --bin measures another build folder (one holding
# tools/ondabar-play, bench/peers/{faultserve,pcmstats} and, for "deps",
# bench/player_memory/player_memory_floor). Installs the peer players with apt-get when missing.
set -uo pipefail
cd "$(dirname "$0")/../.."
root=$PWD
runs=5
faults=1
measure=1
stuck_only=0
players="deps ondabar mpg123 ffplay gst mpv"
bin=$root/build/release
while [ $# -gt 0 ]; do
  case $1 in
    --runs) runs=$2; shift 2 ;;
    --skip-faults) faults=0; shift ;;
    --faults-only) measure=0; shift ;;
    --stuck-only) measure=0; faults=0; stuck_only=1; shift ;;
    --players) players=$2; shift 2 ;;
    --bin) bin=$(cd "$2" && pwd) || exit 2; shift 2 ;;
    *) echo "usage: $0 [--runs N] [--skip-faults] [--faults-only] [--stuck-only] [--players LIST] [--bin DIR]" >&2
       exit 2 ;;
  esac
done

play=$bin/tools/ondabar-play
serve=$bin/bench/peers/faultserve
stats=$bin/bench/peers/pcmstats
deps=$bin/bench/player_memory/player_memory_floor
for b in "$play" "$serve" "$stats"; do
  [ -x "$b" ] || { echo "run.sh: $b missing; build the release preset first" >&2; exit 1; }
done

need=()
for p in mpv mpg123 ffmpeg gstreamer1.0-tools gstreamer1.0-plugins-base gstreamer1.0-plugins-good \
         gstreamer1.0-plugins-ugly gstreamer1.0-pulseaudio pulseaudio pulseaudio-utils time; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || need+=("$p")
done
if ((${#need[@]})); then
  sudo=(); [ "$(id -u)" -eq 0 ] || sudo=(sudo)
  DEBIAN_FRONTEND=noninteractive "${sudo[@]}" apt-get install -y -qq --no-install-recommends "${need[@]}" >/dev/null
fi

work=$(mktemp -d /tmp/ondabar-peers.XXXXXX)
source "$root/scripts/lib/pulse.sh"
source "$root/bench/peers/players.sh"
server_pid=
recorder_pid=
cleanup() {
  [ -n "$recorder_pid" ] && kill "$recorder_pid" 2>/dev/null
  [ -n "$server_pid" ] && kill "$server_pid" 2>/dev/null
  pulse_stop
  rm -rf "$work"
}
trap cleanup EXIT
pulse_start || { echo "run.sh: no PulseAudio daemon could start" >&2; exit 1; }
pulse_pid=$(cat "$ONDABAR_PULSE_DIR/runtime/pid")
export SDL_AUDIODRIVER=pulseaudio

# A 60 s song without silence inside (two tones and a little noise), and a 10 minute one.
ffmpeg -nostdin -loglevel error -f lavfi -i "sine=f=440:d=60" -f lavfi -i "sine=f=659:d=60" \
  -f lavfi -i "anoisesrc=d=60:a=0.02" -filter_complex "amix=inputs=3,volume=2" -ac 2 -ar 44100 \
  -c:a libmp3lame -b:a 128k "$work/song.mp3"
ffmpeg -nostdin -loglevel error -f lavfi -i "sine=f=330:d=600" -ac 2 -ar 44100 -c:a libmp3lame -b:a 128k \
  "$work/long.mp3"
ffmpeg -nostdin -loglevel error -i "$work/song.mp3" -t 30 "$work/floor.wav"
song_seconds=60

start_server() { # extra faultserve options
  "$serve" "$work/song.mp3" "$@" >"$work/server.out" &
  server_pid=$!
  for _ in $(seq 1 100); do
    url=$(sed -n 's/^listening on //p' "$work/server.out")
    [ -n "$url" ] && return 0
    sleep 0.05
  done
  return 1
}
stop_server() { kill "$server_pid" 2>/dev/null; wait "$server_pid" 2>/dev/null; server_pid=; }

player_command() { # name url
  case $1 in
    ondabar) echo "$play --output pulse --give-up-after 60 $2" ;;
    deps) echo "$deps $2" ;;
    mpg123 | ffplay | gst | mpv) peer_command "$1" "$2" ;;
    floor) echo "paplay $work/floor.wav" ;;
  esac
}

start_recorder() {
  : >"$work/rec.raw"
  parec -d nullsink.monitor --raw --format=s16le --rate=44100 --channels=2 --latency-msec=10 >"$work/rec.raw" &
  recorder_pid=$!
  for _ in $(seq 1 100); do
    [ "$(stat -c %s "$work/rec.raw")" -gt 0 ] && return 0
    sleep 0.05
  done
  return 1
}
stop_recorder() { kill "$recorder_pid" 2>/dev/null; wait "$recorder_pid" 2>/dev/null; recorder_pid=; }

pulse_ticks() { awk '{print $14 + $15}' "/proc/$pulse_pid/stat"; }
hz=$(getconf CLK_TCK)

median_spread() { # numbers on stdin -> "median (min-max)"
  sort -g | awk '{v[NR]=$1} END {if (NR==0) {print "n/a"; exit} m=(NR%2)?v[(NR+1)/2]:(v[NR/2]+v[NR/2+1])/2;
    printf "%s (%s–%s)", f(m), f(v[1]), f(v[NR])}
    function f(x) { return x >= 100 ? sprintf("%.0f", x) : sprintf("%.3g", x) }'
}

# One real-time run of 30 s: CPU of the player and of the sound server, peak RSS, first audio.
realtime_run() { # name -> "cpu rss_mib first_audio_ms server_cpu"
  local name=$1
  start_server || return 1
  start_recorder || return 1
  sleep 0.3
  local before_bytes ticks_before
  ticks_before=$(pulse_ticks)
  before_bytes=$(stat -c %s "$work/rec.raw")
  # shellcheck disable=SC2046
  /usr/bin/time -f "%U %S %M" -o "$work/time.out" timeout -s INT 30 $(player_command "$name" "$url") \
    >/dev/null 2>&1 </dev/null
  local ticks_after
  ticks_after=$(pulse_ticks)
  sleep 0.2
  stop_recorder
  stop_server
  # GNU time writes "Command exited with non-zero status N" first when the player was stopped.
  read -r user sys rss < <(tail -n 1 "$work/time.out")
  local first
  first=$("$stats" "$work/rec.raw" "$before_bytes" | sed -n 's/.*first_audio_s=\([-0-9.]*\).*/\1/p')
  awk -v u="$user" -v s="$sys" -v r="$rss" -v f="$first" -v a="$ticks_after" -v b="$ticks_before" -v hz="$hz" \
    'BEGIN {printf "%.3f %.1f %.0f %.3f\n", u+s, r/1024, f*1000, (a-b)/hz}'
}

decode_run() { # name -> seconds of wall time for the 10-minute file, unpaced
  local name=$1 t0 t1
  t0=$(date +%s.%N)
  case $name in
    ondabar) "$play" --output null --fast "$work/long.mp3" >/dev/null 2>&1 ;;
    mpg123) mpg123 -q -t "$work/long.mp3" >/dev/null 2>&1 ;;
    ffmpeg) ffmpeg -nostdin -loglevel error -i "$work/long.mp3" -f s16le -ar 44100 -ac 2 -y /dev/null ;;
    gst) gst-launch-1.0 -q filesrc location="$work/long.mp3" ! decodebin ! audioconvert ! audioresample ! \
           fakesink sync=false >/dev/null 2>&1 ;;
    mpv) mpv --no-video --ao=null --ao-null-untimed --really-quiet --no-config "$work/long.mp3" >/dev/null 2>&1 ;;
  esac
  t1=$(date +%s.%N)
  awk -v a="$t0" -v b="$t1" 'BEGIN {printf "%.1f\n", 600 / (b - a)}'
}

# Plays the song once from a faultserve with the given options, recorded from the sink's monitor:
# sets played_rc (the player's exit status), played_t0 (its start, `date +%s.%N`) and played_stats
# (pcmstats' line for the recording from that start on); the server's output stays in server.out.
play_recorded() { # name, faultserve options...
  local name=$1; shift
  start_server "$@" || return 1
  start_recorder || return 1
  local before_bytes
  before_bytes=$(stat -c %s "$work/rec.raw")
  played_t0=$(date +%s.%N)
  # shellcheck disable=SC2046
  timeout -s INT $((song_seconds + 45)) $(player_command "$name" "$url") >/dev/null 2>&1 </dev/null
  played_rc=$?
  sleep 0.3
  stop_recorder
  stop_server
  played_stats=$("$stats" "$work/rec.raw" "$before_bytes")
}

fault_run() { # name, faultserve options... -> "ended missing_s longest_gap_s"
  play_recorded "$@" || return 1
  local audio gap
  audio=$(echo "$played_stats" | sed -n 's/.*audio_s=\([0-9.]*\).*/\1/p')
  gap=$(echo "$played_stats" | sed -n 's/.*longest_gap_s=\([0-9.]*\).*/\1/p')
  local ended=yes
  [ "$played_rc" -eq 124 ] || [ "$played_rc" -eq 130 ] && ended=no
  awk -v a="$audio" -v g="$gap" -v e="$ended" -v s="$song_seconds" \
    'BEGIN {m=s-a; if (m<0) m=0; printf "%s %.1f %.1f\n", e, m, g}'
}

# One run against the stuck server, timed against the server's own timeline (all in seconds after
# the player's start): "first_audio stall_start stall_end sound_stopped sound_back longest_gap
# requests". The recording lags real time by the recorder's latency, the same for every player.
stuck_run() { # name
  play_recorded "$1" --stuck-at 0.3 --stuck-seconds 20 --burst 65536 --rate 16000 --timeline || return 1
  local first gaps
  first=$(echo "$played_stats" | sed -n 's/.*first_audio_s=\([-0-9.]*\).*/\1/p')
  gaps=$(echo "$played_stats" | sed -n 's/.*gap_list=\([^ ]*\).*/\1/p')
  awk -v t0="$played_t0" -v f="$first" -v gaps="$gaps" '
    /^request / {requests++}
    /^stall at / {start = $3 - t0; end = $5 - t0}
    END {
      n = split(gaps, list, ","); best = 0; from = 0
      for (i = 1; i <= n; i++) { split(list[i], g, ":"); if (g[2] + 0 > best) {best = g[2] + 0; from = g[1] + 0} }
      printf "%.3f %.3f %.3f %.2f %.2f %.2f %d\n", f, start, end, from, from + best, best, requests
    }' "$work/server.out"
}

if [ "$stuck_only" = 1 ]; then
  echo "## The stuck server alone (20 s, paced; $runs runs each), seconds after the player's start"
  echo
  echo "| player | first audio | stall from–to (server) | sound stopped | sound back | longest gap | held at the stall | back after the stall | requests |"
  echo "|---|---|---|---|---|---|---|---|---|"
  for name in ${players//deps/}; do
    for _ in $(seq 1 "$runs"); do
      read -r first start end stopped back gap requests < <(stuck_run "$name")
      awk -v n="$name" -v f="$first" -v s="$start" -v e="$end" -v o="$stopped" -v b="$back" -v g="$gap" -v r="$requests" \
        'BEGIN {printf "| %s | %.3f | %.3f–%.3f | %.2f | %.2f | %.2f | %.2f | %.2f | %d |\n", n, f, s, e, o, b, g, o - s, b - e, r}'
    done
  done
fi

if [ "$measure" = 1 ]; then
echo "## Real time (30 s, $runs runs each): median (min–max)"
echo
echo "| player | CPU s (player) | CPU s (sound server) | peak RSS MiB | first audio ms |"
echo "|---|---|---|---|---|"
for name in floor $players; do
  : >"$work/rt.txt"
  for _ in $(seq 1 "$runs"); do realtime_run "$name" >>"$work/rt.txt"; done
  echo "| $name | $(cut -d' ' -f1 "$work/rt.txt" | median_spread) | $(cut -d' ' -f4 "$work/rt.txt" | median_spread) |" \
       "$(cut -d' ' -f2 "$work/rt.txt" | median_spread) | $(cut -d' ' -f3 "$work/rt.txt" | median_spread) |"
done
echo
echo "## Unpaced decode of a 10-minute 128 kbps MP3 to a null output ($runs runs): × real time"
echo
echo "| player | speed |"
echo "|---|---|"
for name in $(echo "$players" | sed 's/ffplay/ffmpeg/; s/\bdeps\b//'); do
  : >"$work/dec.txt"
  for _ in $(seq 1 "$runs"); do decode_run "$name" >>"$work/dec.txt"; done
  echo "| $name | $(median_spread <"$work/dec.txt") |"
done
fi
if [ "$faults" = 1 ]; then
  echo
  echo "## Faults at 30% of a 60 s song (one run each): played to the end / missing s / longest gap s"
  echo
  # "stuck server": the 20 s stall holds the new connections too (a reconnect does not escape it).
  echo "| player | drop, unpaced | drop, paced | 20 s stall, unpaced | 20 s stall, paced | 20 s stuck server, paced |"
  echo "|---|---|---|---|---|---|"
  paced=(--burst 65536 --rate 16000)
  for name in ${players//deps/}; do
    a=$(fault_run "$name" --drop-at 0.3)
    b=$(fault_run "$name" --drop-at 0.3 "${paced[@]}")
    c=$(fault_run "$name" --stall-at 0.3 --stall-seconds 20)
    d=$(fault_run "$name" --stall-at 0.3 --stall-seconds 20 "${paced[@]}")
    e=$(fault_run "$name" --stuck-at 0.3 --stuck-seconds 20 "${paced[@]}")
    echo "| $name | ${a// / / } | ${b// / / } | ${c// / / } | ${d// / / } | ${e// / / } |"
  done
fi
