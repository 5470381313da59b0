#!/usr/bin/env bash
# Load on loopback: the station alone, nginx in front of a --behind-proxy station, and a station
# publishing to Icecast 2 with one relay.
#   - `people` requests per second and p99 latency at 64 concurrent clients (wrk)
#   - concurrent listeners of a 128 kbps song each held at real-time rate (bench_load_client),
#     ramped until a listener falls behind or fails
#   - CPU seconds and RSS of the station and of nginx during each run
#   - the slow-client floods: ordinary requests' p99 while 1000 slow connections are open, and
#     the channel list's while 1000 downloads never read
#   - live listeners of one channel at 500, 2000 and 5000: the station's own /live/, the Icecast
#     mount the station publishes it to, and the same mount on a relay of that Icecast; each
#     listener's share of the bit rate, and the CPU and memory of the station and of both Icecasts
# Usage: bench/load/run.sh [--seconds N] [--listen-seconds N] [--max-listeners N]
#                          [--live-seconds N] [--parts people,listeners,flood,live]
# Every server and client runs on 127.0.0.1 and is stopped by PID at the end.
set -euo pipefail
cd "$(dirname "$0")/../.."

seconds=10
listenSeconds=20
maxListeners=2000
liveSeconds=40
parts=people,listeners,flood,live
while (($#)); do
  case "$1" in
    --seconds) seconds=$2; shift 2 ;;
    --listen-seconds) listenSeconds=$2; shift 2 ;;
    --max-listeners) maxListeners=$2; shift 2 ;;
    --live-seconds) liveSeconds=$2; shift 2 ;;
    --parts) parts=$2; shift 2 ;;
    *) echo "usage: $0 [--seconds N] [--listen-seconds N] [--max-listeners N] [--live-seconds N] [--parts LIST]" >&2; exit 2 ;;
  esac
done
((seconds <= 60 && listenSeconds <= 60 && liveSeconds <= 60 && maxListeners <= 5000)) || { echo "bounds: 60 s, 5000 listeners" >&2; exit 2; }
wants() { [[ ",$parts," == *",$1,"* ]]; }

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

# The library: three channels of two 128 kbps songs, 90 s each (longer than any listening run),
# and one of a 120 s WAV (21 MB, more than loopback's socket buffers hold: a download that does
# not read stalls).
for channel in Morning Noon Night; do
  mkdir -p "$work/music/$channel"
  for n in 1 2; do
    ffmpeg -nostdin -v error -f lavfi -i "sine=frequency=$((200 + n * 110)):sample_rate=44100:duration=90" \
      -ac 2 -c:a libmp3lame -b:a 128k "$work/music/$channel/song$n.mp3"
  done
done
mkdir -p "$work/music/Wav"
ffmpeg -nostdin -v error -f lavfi -i "sine=frequency=330:sample_rate=44100:duration=120" -ac 2 "$work/music/Wav/long.wav"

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

if wants people; then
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
fi
if wants listeners; then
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
fi
if wants flood; then
  echo
  echo "== slow-client floods on the station alone: ordinary requests, 4 clients, $seconds s"
  echo "| flood | target | requests | failed | p50 ms | p99 ms | max ms | flood reconnects | station CPU s | station RSS MiB |"
  echo "|---|---|---|---|---|---|---|---|---|---|"
  wavChannel=$(curl -s "http://127.0.0.1:$alonePort/j/app/radio/channels" |
    python3 -c 'import json,sys; print([c["channel_id"] for c in json.load(sys.stdin)["channels"] if c["name"] == "Wav"][0])')
  wavUrl=$(curl -s "http://127.0.0.1:$alonePort/j/app/radio/people?app_name=radio_android&channel=$wavChannel&type=n&version=100" |
    python3 -c 'import json,sys; print(json.load(sys.stdin)["song"][0]["url"])')
  wavTarget=/${wavUrl#http://*/}
  channels=/j/app/radio/channels
  for flood in "0 slow heads|$people|0|" "1000 slow heads|$people|1000|" "0 downloads|$channels|0|" \
               "1000 downloads that never read|$channels|1000|$wavTarget"; do
    IFS='|' read -r name target slow download <<<"$flood"
    s0=$(cpuTicks "$alonePid")
    result=$("$client" flood "127.0.0.1:$alonePort" "$target" "$slow" "$seconds" 4 $download)
    s1=$(cpuTicks "$alonePid")
    field() { sed "s/.* $1=\([0-9.]*\).*/\1/" <<<" $result"; }
    echo "| $name | ${target%%\?*} | $(field requests) | $(field failed) | $(field p50_ms) | $(field p99_ms) | $(field max_ms) | $(field reconnects) | $(cpuSeconds "$s0" "$s1") | $(peakMiB "$alonePid") |"
  done
fi

# Icecast 2 on loopback: a master that the station publishes its channels to, and one relay that
# pulls every mount of the master. Client limits raised past the largest step; the open-file
# limit is already the hard one (above), which Icecast inherits.
if wants live; then
  command -v icecast2 >/dev/null || { echo "icecast2 is needed (Debian package icecast2)" >&2; exit 1; }
  secret() { head -c 16 /dev/urandom | od -An -tx1 | tr -d ' \n'; }
  sourcePassword=$(secret); relayPassword=$(secret); adminPassword=$(secret)
  # Writes an Icecast config into folder $1 for port $2, with $3 inside it (the relay's settings).
  icecastConfig() {
    mkdir -p "$1/log"
    local owner=""
    if [[ $(id -u) == 0 ]]; then
      # Icecast will not run as root: it changes to its own account, which needs its folder.
      chmod 711 "$work"
      chown -R icecast2:icecast "$1"
      owner="<changeowner><user>icecast2</user><group>icecast</group></changeowner>"
    fi
    cat >"$1/icecast.xml" <<CONF
<icecast>
  <location>loopback</location>
  <admin>bench@localhost</admin>
  <limits>
    <clients>10000</clients>
    <sources>16</sources>
    <queue-size>524288</queue-size>
    <client-timeout>30</client-timeout>
    <header-timeout>15</header-timeout>
    <source-timeout>10</source-timeout>
    <burst-on-connect>1</burst-on-connect>
    <burst-size>65535</burst-size>
  </limits>
  <authentication>
    <source-password>$sourcePassword</source-password>
    <relay-password>$relayPassword</relay-password>
    <admin-user>admin</admin-user>
    <admin-password>$adminPassword</admin-password>
  </authentication>
  <hostname>127.0.0.1</hostname>
  <listen-socket>
    <port>$2</port>
    <bind-address>127.0.0.1</bind-address>
  </listen-socket>
$3
  <paths>
    <basedir>$1</basedir>
    <logdir>$1/log</logdir>
    <webroot>/usr/share/icecast2/web</webroot>
    <adminroot>/usr/share/icecast2/admin</adminroot>
  </paths>
  <logging>
    <accesslog>access.log</accesslog>
    <errorlog>error.log</errorlog>
    <loglevel>2</loglevel>
  </logging>
  <security>
    <chroot>0</chroot>
    $owner
  </security>
</icecast>
CONF
  }
  startIcecast() {
    /usr/bin/icecast2 -c "$1/icecast.xml" >"$1/stderr.log" 2>&1 &
    icecastPid=$!
    pids+=("$icecastPid")
    for _ in $(seq 100); do
      curl -s -o /dev/null -m 1 "http://127.0.0.1:$2/" && return 0
      sleep 0.1
    done
    echo "icecast on port $2 did not start: $(cat "$1/stderr.log" "$1/log/error.log" 2>/dev/null)" >&2
    exit 1
  }
  masterPort=$(freePort)
  relayPort=$(freePort)
  icecastConfig "$work/master" "$masterPort" ""
  icecastConfig "$work/relay" "$relayPort" "  <master-server>127.0.0.1</master-server>
  <master-server-port>$masterPort</master-server-port>
  <master-update-interval>2</master-update-interval>
  <master-username>relay</master-username>
  <master-password>$relayPassword</master-password>
  <relays-on-demand>0</relays-on-demand>"
  startIcecast "$work/master" "$masterPort"; masterPid=$icecastPid
  startIcecast "$work/relay" "$relayPort"; relayPid=$icecastPid
  printf '%s\n' "$sourcePassword" >"$work/icecast-password"
  chmod 600 "$work/icecast-password"
  startStation --icecast "http://source@127.0.0.1:$masterPort/ondabar" --icecast-password-file "$work/icecast-password"
  publisherPid=$stationPid
  for _ in $(seq 300); do
    [[ $(curl -s -o /dev/null -m 1 -w '%{http_code}' "http://127.0.0.1:$relayPort/ondabar-1") == 200 ]] && break
    sleep 0.1
  done

  echo
  echo "== live listeners of one 128 kbps channel ($liveSeconds s counted after everyone has its answer and a 3 s warm-up)"
  echo "| path | listeners | held | refused | failed | reconnects | lowest share of the bit rate | 1st percentile | median | below 0.98 | station CPU s / peak RSS MiB | master Icecast CPU s / peak RSS MiB | relay Icecast CPU s / peak RSS MiB |"
  echo "|---|---|---|---|---|---|---|---|---|---|---|---|---|"
  for setup in station icecast relay; do
    case $setup in
      station) port=$alonePort; target=/live/1; station=$alonePid ;;
      icecast) port=$masterPort; target=/ondabar-1; station=$publisherPid ;;
      relay) port=$relayPort; target=/ondabar-1; station=$publisherPid ;;
    esac
    for count in 500 2000 5000; do
      s0=$(cpuTicks "$station"); m0=$(cpuTicks "$masterPid"); r0=$(cpuTicks "$relayPid")
      result=$("$client" stream "127.0.0.1:$port" "$target" "$count" "$liveSeconds" 128)
      s1=$(cpuTicks "$station"); m1=$(cpuTicks "$masterPid"); r1=$(cpuTicks "$relayPid")
      field() { sed "s/.* $1=\([0-9.]*\).*/\1/" <<<" $result"; }
      if [[ $setup == station ]]; then icecastFigures="- | -"; else
        icecastFigures="$(cpuSeconds "$m0" "$m1") / $(peakMiB "$masterPid") | $(cpuSeconds "$r0" "$r1") / $(peakMiB "$relayPid")"
      fi
      echo "| $setup | $count | $(field held) | $(field refused) | $(field failed) | $(field reconnects) | $(field min) | $(field p1) | $(field median) | $(field below98) | $(cpuSeconds "$s0" "$s1") / $(peakMiB "$station") | $icecastFigures |"
      sleep 3 # let the closed connections go
    done
  done
fi
