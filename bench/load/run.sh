#!/usr/bin/env bash
# Load on loopback: the station alone and nginx in front of a --behind-proxy station.
#   - `people` requests per second and p99 latency at 64 concurrent clients (wrk)
#   - concurrent listeners of a 128 kbps song each held at real-time rate (bench_load_client),
#     ramped until a listener falls behind or fails
#   - CPU seconds and RSS of the station and of nginx during each run
#   - the slow-client flood: ordinary requests' p99 while 1000 slow connections are open
# Usage: bench/load/run.sh [--seconds N] [--listen-seconds N] [--max-listeners N]
# Every server and client runs on 127.0.0.1 and is stopped by PID at the end.
set -euo pipefail
cd "$(dirname "$0")/../.."

seconds=10
listenSeconds=20
maxListeners=2000
while (($#)); do
  case "$1" in
    --seconds) seconds=$2; shift 2 ;;
    --listen-seconds) listenSeconds=$2; shift 2 ;;
    --max-listeners) maxListeners=$2; shift 2 ;;
    *) echo "usage: $0 [--seconds N] [--listen-seconds N] [--max-listeners N]" >&2; exit 2 ;;
  esac
done
((seconds <= 60 && listenSeconds <= 60 && maxListeners <= 5000)) || { echo "bounds: 60 s, 5000 listeners" >&2; exit 2; }

build=build/release
cmake --build --preset release -j 4 --target ondabar-station bench_load_client >/dev/null
stationExe=$build/station/ondabar-station
client=$build/bench/load/bench_load_client
command -v wrk >/dev/null || { echo "wrk is needed (Debian package wrk)" >&2; exit 1; }
ulimit -n "$(ulimit -Hn)"

work=$(mktemp -d /tmp/ondabar-load.XXXXXX)
pids=()
cleanup() {
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  for pid in "${pids[@]}"; do wait "$pid" 2>/dev/null || true; done
  rm -rf "$work"
}
trap cleanup EXIT

# The library: three channels of two 128 kbps songs, 90 s each (longer than any listening run).
for channel in Morning Noon Night; do
  mkdir -p "$work/music/$channel"
  for n in 1 2; do
    ffmpeg -nostdin -v error -f lavfi -i "sine=frequency=$((200 + n * 110)):sample_rate=44100:duration=90" \
      -ac 2 -c:a libmp3lame -b:a 128k "$work/music/$channel/song$n.mp3"
  done
done

freePort() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'; }
# Starts the station with the given arguments; sets stationPid and stationPort.
startStation() {
  "$stationExe" --music "$work/music" --listen 127.0.0.1:0 "$@" >"$work/station.out" 2>/dev/null &
  stationPid=$!
  pids+=("$stationPid")
  for _ in $(seq 100); do
    grep -q "^listening on" "$work/station.out" 2>/dev/null && break
    sleep 0.1
  done
  stationPort=$(sed -n 's|^listening on http://127.0.0.1:||p' "$work/station.out")
  : >"$work/station.out"
}
cpuTicks() { awk '{print $14 + $15}' "/proc/$1/stat"; }
rssMiB() { awk '/VmRSS/ {printf "%.1f", $2 / 1024}' "/proc/$1/status"; }
peakMiB() { awk '/VmHWM/ {printf "%.1f", $2 / 1024}' "/proc/$1/status"; }
hz=$(getconf CLK_TCK)
cpuSeconds() { awk -v a="$1" -v b="$2" -v hz="$hz" 'BEGIN {printf "%.2f", (b - a) / hz}'; }
people="/j/app/radio/people?app_name=radio_android&channel=1&type=n&version=100"

# Station alone.
startStation
alonePid=$stationPid
alonePort=$stationPort

# nginx in front of a station behind it, configured by the shipped site file.
nginxPort=$(freePort)
startStation --behind-proxy --public-url "http://127.0.0.1:$nginxPort"
proxiedPid=$stationPid
mkdir -p "$work/nginx/tmp"
site=$(sed -e "s|127.0.0.1:8080|127.0.0.1:$stationPort|" -e "s|alias /srv/music/;|alias $(realpath "$work/music")/;|" \
  -e "s|listen 80;|listen 127.0.0.1:$nginxPort backlog=4096;|" -e "s|server_name radio.example;|server_name localhost;|" \
  station/ondabar-station.nginx.conf)
cat >"$work/nginx/nginx.conf" <<CONF
daemon off;
master_process off;
worker_processes 1;
worker_rlimit_nofile 20000;
pid $work/nginx/nginx.pid;
error_log $work/nginx/error.log warn;
events { worker_connections 8192; }
http {
  include /etc/nginx/mime.types;
  default_type application/octet-stream;
  access_log off;
  sendfile on;
  tcp_nopush on;
  client_body_temp_path $work/nginx/tmp/body;
  proxy_temp_path $work/nginx/tmp/proxy;
  fastcgi_temp_path $work/nginx/tmp/fastcgi;
  uwsgi_temp_path $work/nginx/tmp/uwsgi;
  scgi_temp_path $work/nginx/tmp/scgi;
$site
}
CONF
/usr/sbin/nginx -q -p "$work/nginx" -c "$work/nginx/nginx.conf" -e "$work/nginx/error.log" &
nginxPid=$!
pids+=("$nginxPid")
for _ in $(seq 50); do curl -s -o /dev/null "http://127.0.0.1:$nginxPort/j/app/radio/channels" && break; sleep 0.1; done

echo "== people: requests per second and latency at 64 concurrent clients ($seconds s, wrk -t4 -c64)"
echo "| server | requests/s | p50 ms | p99 ms | non-200 | station CPU s | nginx CPU s |"
echo "|---|---|---|---|---|---|---|"
for setup in alone nginx; do
  if [[ $setup == alone ]]; then port=$alonePort; station=$alonePid; else port=$nginxPort; station=$proxiedPid; fi
  s0=$(cpuTicks "$station"); n0=$(cpuTicks "$nginxPid")
  out=$(wrk -t4 -c64 -d"${seconds}s" --latency "http://127.0.0.1:$port$people")
  s1=$(cpuTicks "$station"); n1=$(cpuTicks "$nginxPid")
  rps=$(awk '/Requests\/sec/ {print $2}' <<<"$out")
  p50=$(awk '$1 == "50%" {print $2}' <<<"$out")
  p99=$(awk '$1 == "99%" {print $2}' <<<"$out")
  bad=$(awk '/Non-2xx/ {print $5}' <<<"$out"); errors=$(awk '/Socket errors/ {print $0}' <<<"$out")
  echo "| $setup | $rps | $p50 | $p99 | ${bad:-0} ${errors:+($errors)} | $(cpuSeconds "$s0" "$s1") | $([[ $setup == nginx ]] && cpuSeconds "$n0" "$n1" || echo -) |"
done

echo
echo "== listeners of a 128 kbps song at real-time rate ($listenSeconds s each step)"
echo "| server | listeners | held | behind | failed | station CPU s | station RSS MiB | nginx CPU s | nginx RSS MiB |"
echo "|---|---|---|---|---|---|---|---|---|"
for setup in alone nginx; do
  if [[ $setup == alone ]]; then port=$alonePort; station=$alonePid; else port=$nginxPort; station=$proxiedPid; fi
  url=$(curl -s "http://127.0.0.1:$port$people" | python3 -c 'import json,sys; print(json.load(sys.stdin)["song"][0]["url"])')
  target=/${url#http://*/}
  for count in 64 128 256 512 1000 1500 2000 3000; do
    ((count <= maxListeners)) || break
    s0=$(cpuTicks "$station"); n0=$(cpuTicks "$nginxPid")
    result=$("$client" listeners "127.0.0.1:$port" "$target" "$count" "$listenSeconds")
    s1=$(cpuTicks "$station"); n1=$(cpuTicks "$nginxPid")
    ok=$(sed 's/.* ok=\([0-9]*\).*/\1/' <<<"$result"); behind=$(sed 's/.* behind=\([0-9]*\).*/\1/' <<<"$result")
    failed=$(sed 's/.* failed=\([0-9]*\).*/\1/' <<<"$result")
    if [[ $setup == nginx ]]; then nginxFigures="$(cpuSeconds "$n0" "$n1") | $(peakMiB "$nginxPid")"; else nginxFigures="- | -"; fi
    echo "| $setup | $count | $ok | $behind | $failed | $(cpuSeconds "$s0" "$s1") | $(peakMiB "$station") | $nginxFigures |"
    ((behind + failed == 0)) || break
    sleep 2 # let the closed connections drain
  done
done

echo
echo "== slow-client flood on the station alone: ordinary \`people\` requests, 4 clients, $seconds s"
echo "| slow connections | requests | failed | p50 ms | p99 ms | max ms | flood reconnects | station CPU s | station RSS MiB |"
echo "|---|---|---|---|---|---|---|---|---|"
for slow in 0 1000; do
  s0=$(cpuTicks "$alonePid")
  result=$("$client" flood "127.0.0.1:$alonePort" "$people" "$slow" "$seconds" 4)
  s1=$(cpuTicks "$alonePid")
  field() { sed "s/.* $1=\([0-9.]*\).*/\1/" <<<" $result"; }
  echo "| $slow | $(field requests) | $(field failed) | $(field p50_ms) | $(field p99_ms) | $(field max_ms) | $(field reconnects) | $(cpuSeconds "$s0" "$s1") | $(peakMiB "$alonePid") |"
done
