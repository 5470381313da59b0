#!/usr/bin/env bash
# A live stream whose connection is reset while it plays, and how the player joins the new
# connection to the old one: a streaming server that starts each new listener with a burst from
# its recent past (bench/peers/faultserve --live --burst BYTES --rate 16000: a 40 s MP3 of a tone
# whose pitch steps every second, looped as a broadcast), reached through the impairment proxy,
# which resets every open connection at RESET_AT seconds (bench/network/impairproxy --reset-at),
# played by ondabar-play into a WAV file in real time for SECONDS. The render is compared with the
# player's own decode of the file (bench/network/pcmsplices): how much of it is the source sample
# for sample, the longest stretch of the source played twice and the longest missed, and the
# longest silence inside the render.
#
#   bench/network/rejoin.sh [--seconds N] [--reset-at S] [--burst BYTES] [--runs N] [--bin DIR]
#
# Prints one line per run. Needs a release build (tools/ondabar-play, bench/peers/faultserve,
# bench/network/{impairproxy,pcmsplices}) and ffmpeg.
set -uo pipefail
cd "$(dirname "$0")/../.."
seconds=20
reset_at=8
burst=65536
runs=1
bin=$PWD/build/release
while [ $# -gt 0 ]; do
  case $1 in
    --seconds) seconds=$2; shift 2 ;;
    --reset-at) reset_at=$2; shift 2 ;;
    --burst) burst=$2; shift 2 ;;
    --runs) runs=$2; shift 2 ;;
    --bin) bin=$(cd "$2" && pwd) || exit 2; shift 2 ;;
    *) sed -n '/^#   bench/p' "$0" | sed 's/^# \{0,1\}//' >&2; exit 2 ;;
  esac
done
play=$bin/tools/ondabar-play
server=$bin/bench/peers/faultserve
proxy=$bin/bench/network/impairproxy
splices=$bin/bench/network/pcmsplices
for b in "$play" "$server" "$proxy" "$splices"; do
  [ -x "$b" ] || { echo "rejoin.sh: $b missing; build the release preset first" >&2; exit 1; }
done

work=$(mktemp -d /tmp/ondabar-rejoin.XXXXXX)
server_pid=
proxy_pid=
stop_servers() {
  [ -n "$proxy_pid" ] && kill "$proxy_pid" 2>/dev/null && wait "$proxy_pid" 2>/dev/null
  [ -n "$server_pid" ] && kill "$server_pid" 2>/dev/null && wait "$server_pid" 2>/dev/null
  proxy_pid=
  server_pid=
}
trap 'stop_servers; rm -rf "$work"' EXIT

wait_for_line() { # file pattern
  local i
  for i in $(seq 1 200); do
    grep -q "$2" "$1" 2>/dev/null && return 0
    sleep 0.05
  done
  return 1
}

# Every moment distinct: the pitch steps every second, the second channel a fifth above.
ffmpeg -hide_banner -loglevel error -nostdin -y -f lavfi \
  -i "aevalsrc=0.3*sin(2*PI*(300+60*floor(t))*t)|0.3*sin(2*PI*1.5*(300+60*floor(t))*t):s=44100:d=40" \
  -c:a libmp3lame -b:a 128k -write_xing 0 -id3v2_version 0 "$work/steps.mp3" || exit 1
"$play" --fast --output "wav:$work/source.wav" "$work/steps.mp3" >/dev/null || exit 1

for run in $(seq 1 "$runs"); do
  "$server" "$work/steps.mp3" --live --burst "$burst" --rate 16000 >"$work/server.out" &
  server_pid=$!
  wait_for_line "$work/server.out" '^listening on ' || { echo "rejoin.sh: faultserve did not start" >&2; exit 1; }
  upstream=$(sed -n 's|^listening on http://127.0.0.1:\([0-9]*\)/.*|\1|p' "$work/server.out")
  "$proxy" --upstream "$upstream" --reset-at "$reset_at" >"$work/proxy.out" &
  proxy_pid=$!
  wait_for_line "$work/proxy.out" '^listening on ' || { echo "rejoin.sh: impairproxy did not start" >&2; exit 1; }
  port=$(sed -n 's/^listening on //p' "$work/proxy.out")
  kill -USR1 "$proxy_pid" # the scenario's clock starts with the player
  timeout -s TERM "$seconds" "$play" --verbose --output "wav:$work/render.wav" \
    "http://127.0.0.1:$port/song.mp3" >/dev/null 2>"$work/play.log"
  stop_servers
  rejoined=$(grep -c 'rejoined the stream' "$work/play.log")
  echo "run=$run reset_at=$reset_at burst=$burst rejoins=$rejoined $("$splices" "$work/source.wav" "$work/render.wav")"
done
