#!/usr/bin/env bash
# Plays live streams over a bad network: ondabar-play side by side with mpv, ffplay,
# gst-launch-1.0 playbin and mpg123 (MP3 only), each through an impairment proxy of its own
# (bench/network/impairproxy) from a real Icecast 2 on loopback with a live MP3 and a live AAC
# mount (bench/network/icecastlive: generated test signal, no silence in it), each player into a
# null sink of its own on one private PulseAudio daemon, recorded with parec from its monitor.
# All players of a scenario run at once for SECONDS (60), the scenario's events on each proxy's
# clock started as its player starts:
#
#   clean       no impairment
#   rtt80       each way 20 ms plus a random 0-40 ms per segment (80 ms round trip on average)
#   jitter250   each way 20 ms, and every 5 s a 1 s burst of random delays of 0-250 ms
#   bw1.1       each direction capped at 1.1 times the stream's measured rate (4 KiB bucket)
#   blackhole5  nothing passes for 5 s from 20 s (bytes held and released, connections kept)
#   reset20     every open connection reset at 20 s
#   restart20   the Icecast process and its encoders restarted at 20 s (no proxy impairment)
#
# Per player, stream and scenario one JSON line (to --out, default
# BIN/bench/network/results.jsonl): first audio, the gaps (every silence after the first audio,
# as the source has none) in number and total length with their places, whether it still played
# in its last second, the requests and connections the proxy counted, the player's exit status,
# and the machine's load. Markdown tables of the same follow on stdout.
#
#   bench/network/run.sh [--seconds N] [--scenarios "clean rtt80 ..."] [--streams "mp3 aac"]
#                        [--players "ondabar mpv ffplay gst mpg123"] [--cores LIST] [--bin DIR]
#                        [--out FILE]
#
# --cores runs the whole bench (servers, players, sound server) under taskset on those cores.
# Needs a release build (tools/ondabar-play, bench/network/{impairproxy,icecastlive},
# bench/peers/pcmstats) and, as root, Debian's icecast2; installs the players when missing.
set -uo pipefail
cd "$(dirname "$0")/../.."
root=$PWD
args=("$@")
seconds=60
scenarios="clean rtt80 jitter250 bw1.1 blackhole5 reset20 restart20"
streams="mp3 aac"
players="ondabar mpv ffplay gst mpg123"
cores=
bin=$root/build/release
out=
while [ $# -gt 0 ]; do
  case $1 in
    --seconds) seconds=$2; shift 2 ;;
    --scenarios) scenarios=$2; shift 2 ;;
    --streams) streams=$2; shift 2 ;;
    --players) players=$2; shift 2 ;;
    --cores) cores=$2; shift 2 ;;
    --bin) bin=$(cd "$2" && pwd) || exit 2; shift 2 ;;
    --out) out=$2; shift 2 ;;
    *) sed -n '/^#   bench/,/^#  *\[--out/p' "$0" | sed 's/^# \{0,1\}//' >&2; exit 2 ;;
  esac
done
if [ -n "$cores" ] && [ -z "${ONDABAR_NETWORK_BENCH_PINNED:-}" ]; then
  ONDABAR_NETWORK_BENCH_PINNED=1 exec taskset -c "$cores" "$0" "${args[@]}"
fi

play=$bin/tools/ondabar-play
proxy=$bin/bench/network/impairproxy
icecast=$bin/bench/network/icecastlive
stats=$bin/bench/peers/pcmstats
for b in "$play" "$proxy" "$icecast" "$stats"; do
  [ -x "$b" ] || { echo "run.sh: $b missing; build the release preset first" >&2; exit 1; }
done
out=${out:-$bin/bench/network/results.jsonl}

need=()
for p in mpv mpg123 ffmpeg gstreamer1.0-tools gstreamer1.0-plugins-base gstreamer1.0-plugins-good \
         gstreamer1.0-plugins-ugly gstreamer1.0-libav gstreamer1.0-pulseaudio pulseaudio \
         pulseaudio-utils icecast2 curl; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || need+=("$p")
done
if ((${#need[@]})); then
  sudo=(); [ "$(id -u)" -eq 0 ] || sudo=(sudo)
  DEBIAN_FRONTEND=noninteractive "${sudo[@]}" apt-get install -y -qq --no-install-recommends "${need[@]}" >/dev/null
fi

source "$root/scripts/lib/pulse.sh"
source "$root/bench/peers/players.sh"
work=$(mktemp -d /tmp/ondabar-network.XXXXXX)
icecast_pid=
pids=() # players, recorders and proxies of the scenario running
cleanup() {
  local p
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null; done
  [ -n "$icecast_pid" ] && kill "$icecast_pid" 2>/dev/null && wait "$icecast_pid" 2>/dev/null
  pulse_stop
  rm -rf "$work"
}
trap cleanup EXIT
trap "exit 130" INT TERM
pulse_start || { echo "run.sh: no PulseAudio daemon could start" >&2; exit 1; }
export SDL_AUDIODRIVER=pulseaudio

# Each player-stream pair: "player:stream" (mpg123 plays MPEG audio only).
pairs=()
for s in $streams; do
  for p in $players; do
    [ "$p" = mpg123 ] && [ "$s" != mp3 ] && continue
    pairs+=("$p:$s")
  done
done
sink_of() { echo "net_${1//:/_}"; }
for pair in "${pairs[@]}"; do
  pactl load-module module-null-sink sink_name="$(sink_of "$pair")" rate=44100 channels=2 format=s16le \
    >/dev/null || { echo "run.sh: cannot make a null sink" >&2; exit 1; }
done

"$icecast" >"$work/icecast.out" 2>"$work/icecast.err" &
icecast_pid=$!
ice_port=
for _ in $(seq 1 600); do
  ice_port=$(sed -n 's/^listening on //p' "$work/icecast.out")
  [ -n "$ice_port" ] && break
  kill -0 "$icecast_pid" 2>/dev/null || break
  sleep 0.1
done
[ -n "$ice_port" ] || { echo "run.sh: Icecast did not start:" >&2; cat "$work/icecast.err" >&2; exit 1; }

# Each stream's rate on the wire: two reads started together get the same burst on connect (once
# Icecast has held a full burst, after about 5 s), so their difference is the stream alone.
declare -A rate
sleep 5
readers=()
for s in $streams; do
  for t in 4 16; do
    curl -s -o /dev/null -w '%{size_download}\n' --max-time $t "http://127.0.0.1:$ice_port/$s" >"$work/rate_$s.$t" &
    readers+=($!)
  done
done
wait "${readers[@]}"
for s in $streams; do
  rate[$s]=$(awk -v a="$(cat "$work/rate_$s.4")" -v b="$(cat "$work/rate_$s.16")" 'BEGIN {printf "%.0f", (b - a) / 12}')
done

scenario_args() { # scenario stream
  case $1 in
    clean | restart20) ;;
    rtt80) echo "--latency-ms 20 --jitter-ms 40" ;;
    jitter250) echo "--latency-ms 20 --jitter-bursts 5:1:250" ;;
    bw1.1) echo "--rate $((${rate[$2]} * 11 / 10)) --burst 4096" ;;
    blackhole5) echo "--blackhole 20:5" ;;
    reset20) echo "--reset-at 20" ;;
    *) return 1 ;;
  esac
}

player_command() { # name url
  case $1 in
    ondabar) echo "$play --output pulse $2" ;;
    *) peer_command "$1" "$2" ;;
  esac
}

# Busy and idle ticks of the whole machine, then of the cores this bench runs on.
bench_cores=$(taskset -pc $$ | sed 's/.*: //')
cpu_busy() {
  awk -v list="$bench_cores" 'BEGIN { n = split(list, r, ","); for (i = 1; i <= n; i++) {
        if (split(r[i], ab, "-") == 1) ab[2] = ab[1]; for (c = ab[1]; c <= ab[2]; c++) mine["cpu" c] = 1 } }
    $1 == "cpu" { all = ($2 + $3 + $4 + $7 + $8) " " ($5 + $6) }
    $1 in mine { b += $2 + $3 + $4 + $7 + $8; idle += $5 + $6 }
    END { print all, b, idle }' /proc/stat
}

wait_for_line() { # file pattern tries
  local i
  for i in $(seq 1 "$3"); do
    grep -q "$2" "$1" 2>/dev/null && return 0
    sleep 0.05
  done
  return 1
}

run_scenario() { # scenario
  local sc=$1 pair name s
  declare -A proxy_pid recorder_pid player_pid offset
  pids=()
  for pair in "${pairs[@]}"; do
    s=${pair#*:}
    # shellcheck disable=SC2046
    "$proxy" --upstream "$ice_port" $(scenario_args "$sc" "$s") >"$work/proxy_$pair.out" &
    proxy_pid[$pair]=$!
    pids+=($!)
    parec -d "$(sink_of "$pair").monitor" --raw --format=s16le --rate=44100 --channels=2 --latency-msec=10 \
      >"$work/rec_$pair.raw" &
    recorder_pid[$pair]=$!
    pids+=($!)
  done
  for pair in "${pairs[@]}"; do
    wait_for_line "$work/proxy_$pair.out" '^listening on ' 200 || { echo "run.sh: proxy did not start" >&2; return 1; }
    # An idle null sink sends its first data a moment after the recorder connects.
    for _ in $(seq 1 200); do
      [ "$(stat -c %s "$work/rec_$pair.raw")" -gt 0 ] && break
      sleep 0.05
    done
  done
  sleep 0.3
  local load busy0 t0
  load=$(cut -d' ' -f1 /proc/loadavg)
  busy0=$(cpu_busy)
  t0=$(date +%s.%N)
  for pair in "${pairs[@]}"; do
    name=${pair%:*} s=${pair#*:}
    local port
    port=$(sed -n 's/^listening on //p' "$work/proxy_$pair.out")
    kill -USR1 "${proxy_pid[$pair]}"
    offset[$pair]=$(stat -c %s "$work/rec_$pair.raw")
    # shellcheck disable=SC2046
    PULSE_SINK=$(sink_of "$pair") timeout -s INT -k 5 $((seconds + 1)) \
      $(player_command "$name" "http://127.0.0.1:$port/$s") >"$work/player_$pair.log" 2>&1 </dev/null &
    player_pid[$pair]=$!
    pids+=($!)
  done
  local restart_s=null restarts=0
  if [ "$sc" = restart20 ]; then
    sleep "$(awk -v t0="$t0" -v now="$(date +%s.%N)" 'BEGIN {d = t0 + 20 - now; print (d > 0 ? d : 0)}')"
    restarts=$(grep -c '^restarted' "$work/icecast.out")
    kill -HUP "$icecast_pid"
  fi
  declare -A rc
  for pair in "${pairs[@]}"; do
    wait "${player_pid[$pair]}"
    rc[$pair]=$?
  done
  if [ "$sc" = restart20 ]; then
    for _ in $(seq 1 600); do
      [ "$(grep -c '^restarted' "$work/icecast.out")" -gt "$restarts" ] && break
      sleep 0.05
    done
    restart_s=$(sed -n 's/^restarted down_s=\([0-9.]*\).*/\1/p' "$work/icecast.out" | tail -n 1)
    [ -n "$restart_s" ] || restart_s=null
  fi
  local busy1
  busy1=$(cpu_busy)
  sleep 0.3
  for pair in "${pairs[@]}"; do
    kill "${recorder_pid[$pair]}" "${proxy_pid[$pair]}" 2>/dev/null
    wait "${recorder_pid[$pair]}" "${proxy_pid[$pair]}" 2>/dev/null
  done
  pids=()
  local machine
  machine=$(awk -v a="$busy0" -v b="$busy1" -v l="$load" 'BEGIN {split(a, x, " "); split(b, y, " ");
    printf "\"load1\":%s,\"machine_busy_pct\":%.0f,\"bench_cores_busy_pct\":%.0f", l,
      100 * (y[1] - x[1]) / ((y[1] - x[1]) + (y[2] - x[2])), 100 * (y[3] - x[3]) / ((y[3] - x[3]) + (y[4] - x[4]))}')
  for pair in "${pairs[@]}"; do
    name=${pair%:*} s=${pair#*:}
    local line counts
    line=$("$stats" "$work/rec_$pair.raw" "${offset[$pair]}" "$seconds")
    counts=$(tail -n 1 "$work/proxy_$pair.out")
    case $counts in "{"*) ;; *) counts='{}' ;; esac
    echo "$line" | awk -v sc="$sc" -v st="$s" -v pl="$name" -v rc="${rc[$pair]}" -v restart="$restart_s" \
      -v counts="$counts" -v machine="$machine" -v date="$(date -u +%FT%TZ)" -v secs="$seconds" '{
        for (i = 1; i <= NF; i++) { split($i, kv, "="); f[kv[1]] = kv[2] }
        first = f["first_audio_s"] + 0 < 0 ? "null" : f["first_audio_s"]
        list = f["gap_list"] == "-" ? "" : f["gap_list"]
        n = split(list, g, ","); gl = ""
        for (i = 1; i <= n; i++) { split(g[i], p, ":"); gl = gl (i > 1 ? "," : "") "[" p[1] "," p[2] "]" }
        c = counts; sub(/^\{/, "", c); sub(/\}$/, "", c)
        printf "{\"date\":\"%s\",\"scenario\":\"%s\",\"stream\":\"%s\",\"player\":\"%s\",\"seconds\":%s," \
               "\"first_audio_s\":%s,\"gaps\":%s,\"gap_total_s\":%s,\"longest_gap_s\":%s,\"gap_list\":[%s]," \
               "\"playing_at_end\":%s,\"recorded_s\":%s,\"exit\":%s,\"restart_s\":%s,%s%s%s}\n",
               date, sc, st, pl, secs, first, f["gaps"], f["gap_total_s"], f["longest_gap_s"], gl,
               f["playing_at_end"] == "yes" ? "true" : "false", f["total_s"], rc, restart, machine, c == "" ? "" : ",", c
        if (f["total_s"] + 0.5 < secs)
          printf "run.sh: %s %s %s: only %s s recorded\n", sc, st, pl, f["total_s"] > "/dev/stderr"
      }' | tee -a "$out"
    grep -v '^$' "$work/player_$pair.log" | tail -n 3 | sed "s/^/  [$pair] /" >&2
  done
}

echo "# $(date -u +%FT%TZ) streams: ${streams} (rates $(for s in $streams; do printf '%s=%s B/s ' "$s" "${rate[$s]}"; done)); cores: $bench_cores" >&2
: >"$work/results.jsonl"
for sc in $scenarios; do
  scenario_args "$sc" mp3 >/dev/null || { echo "run.sh: unknown scenario $sc" >&2; exit 2; }
  run_scenario "$sc" | tee -a "$work/results.jsonl" >/dev/null
done

# The tables: one per figure, a row per player and stream, a column per scenario.
table() { # title jq-free field extractor (awk expression over f[])
  local title=$1 expr=$2
  echo
  echo "### $title"
  echo
  awk -v scenarios="$scenarios" -v expr="$expr" '
    function field(line, key,   m) { if (match(line, "\"" key "\":[^],}]*")) { m = substr(line, RSTART, RLENGTH); sub(/^[^:]*:/, "", m); gsub(/"/, "", m); return m } return "" }
    { key = field($0, "player") " " field($0, "stream"); sc = field($0, "scenario"); if (!(key in seen)) { seen[key] = 1; order[++n] = key }
      f["first"] = field($0, "first_audio_s"); f["gaps"] = field($0, "gaps"); f["total"] = field($0, "gap_total_s")
      f["playing"] = field($0, "playing_at_end"); f["requests"] = field($0, "requests"); f["restart"] = field($0, "restart_s")
      if (expr == "first") v = f["first"] == "null" ? "never" : sprintf("%.0f", f["first"] * 1000)
      else if (expr == "gaps") v = (f["gaps"] == 0 ? "0" : f["gaps"] " / " f["total"] " s") (f["playing"] == "true" ? "" : " ✗")
      else v = f["requests"] == "" ? "?" : f["requests"]
      cell[key, sc] = v }
    END {
      ns = split(scenarios, s, " "); head = "| player | "; rule = "|---|"
      for (i = 1; i <= ns; i++) { head = head s[i] " | "; rule = rule "---|" }
      print head; print rule
      for (k = 1; k <= n; k++) { row = "| " order[k] " | "; for (i = 1; i <= ns; i++) row = row cell[order[k], s[i]] " | "; print row }
    }' "$work/results.jsonl"
}
table "Gaps in ${seconds} s: count / total (✗: silent in its last second)" gaps
table "First audio ms" first
table "Requests (counted at the proxy)" requests
echo
echo "### Load while each scenario ran"
echo
echo "| scenario | load (1 min) | machine busy % | bench cores busy % |"
echo "|---|---|---|---|"
for sc in $scenarios; do
  grep -m 1 "\"scenario\":\"$sc\"" "$work/results.jsonl" |
    sed -n 's/.*"load1":\([0-9.]*\),"machine_busy_pct":\([0-9]*\),"bench_cores_busy_pct":\([0-9]*\).*/\1 \2 \3/p' |
    while read -r l m b; do echo "| $sc | $l | $m | $b |"; done
done
restart=$(grep -o '"restart_s":[0-9.]*' "$work/results.jsonl" | head -n 1 | cut -d: -f2)
[ -n "$restart" ] && echo && echo "restart20: Icecast and its encoders were away ${restart} s."
