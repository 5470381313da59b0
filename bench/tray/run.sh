#!/usr/bin/env bash
# The tray client's footprint: its memory after making the demo library, idle and while playing,
# and how often each of its threads wakes while stopped and while paused.
#
#   bench/tray/run.sh [--mode tui|tray|both|floor] [--station built-in|external] [--bin DIR] [--seconds N]
#                     [--stacks]
#
# Every run uses a private HOME and XDG folders, a private PulseAudio daemon with a null sink and
# the client's built-in demo station (`ondabar --demo`), so nothing of the user's is touched.
#   tui   the terminal menu (`--tui`), driven through its standard input: p, then p again.
#   tray  Xvfb with the trayer tray host and a private session bus, so the client shows an XEmbed
#         tray icon and registers its MPRIS player; playerctl plays and pauses it.
#   floor the client's library floors (bench/tray/Floor.cpp: a Qt application with a network
#         access manager and the session bus, playing an MP3 from a loopback server through
#         libcurl, libmpg123 and one PulseAudio stream), measured as the client playing: once as a
#         Qt Widgets application with a menu (the tray's floor), once as a QCoreApplication (the
#         terminal menu's).
# --bin DIR takes the programs from another build folder (default build/release), e.g. a copy of
# an earlier build to compare with.
# --station external runs the terminal menu against an ondabar-station started by this script
# (over the demo library, --service-url) instead of the client's built-in one, to tell the
# station's cost apart. Processes the client starts (its station) are reported beside it.
# Memory comes from /proc/PID/status (VmRSS, VmHWM) and /proc/PID/smaps_rollup (anonymous and
# file-backed pages apart); wake-ups are the growth of each thread's voluntary context switches
# in /proc/PID/task/*/status over N seconds (default 60). --stacks prints each thread's innermost
# frames (gdb) at the end, to tell the unnamed threads apart.
set -uo pipefail
cd "$(dirname "$0")/../.."
root=$PWD
mode=both
station=built-in
bin=$root/build/release
seconds=60
stacks=0
while [ $# -gt 0 ]; do
  case $1 in
    --mode) mode=$2; shift 2 ;;
    --seconds) seconds=$2; shift 2 ;;
    --station) station=$2; shift 2 ;;
    --bin) bin=$(cd "$2" && pwd); shift 2 ;;
    --stacks) stacks=1; shift ;;
    *) echo "usage: $0 [--mode tui|tray|both|floor] [--station built-in|external] [--bin DIR] [--seconds N] [--stacks]" >&2; exit 2 ;;
  esac
done
app=$bin/app/ondabar
[ -x "$app" ] || { echo "run.sh: $app missing; build the release preset first" >&2; exit 1; }

work=$(mktemp -d /tmp/ondabar-tray-bench.XXXXXX)
source "$root/scripts/lib/pulse.sh"
pids=()
cleanup() {
  local p
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null; done
  for p in "${pids[@]}"; do wait "$p" 2>/dev/null; done
  pulse_stop
  rm -rf "$work"
}
trap cleanup EXIT
pulse_start || { echo "run.sh: no PulseAudio daemon could start" >&2; exit 1; }

mib() { awk -v k="$1" '{ printf "%.1f", k / 1024 }' <<<"" ; }
field() { awk -v f="$2:" '$1 == f { print $2 }' "$1" 2>/dev/null; }

# "RSS anon file HWM" in MiB for a process.
memory() {
  local pid=$1
  printf '%s %s %s %s' "$(mib "$(field /proc/$pid/status VmRSS)")" \
    "$(mib "$(field /proc/$pid/smaps_rollup Anonymous)")" \
    "$(mib "$(( $(field /proc/$pid/smaps_rollup Rss) - $(field /proc/$pid/smaps_rollup Anonymous) ))")" \
    "$(mib "$(field /proc/$pid/status VmHWM)")"
}

# One line per thread: "tid name voluntary-switches".
switches() {
  local pid=$1 t
  for t in /proc/"$pid"/task/*; do
    printf '%s %s %s\n' "${t##*/}" "$(tr ' ' _ <"$t/comm")" "$(field "$t/status" voluntary_ctxt_switches)"
  done
}

# Prints the wake-ups per thread over $seconds and the worst one apart.
wakeups() {
  local pid=$1 label=$2
  switches "$pid" >"$work/before"
  sleep "$seconds"
  switches "$pid" >"$work/after"
  echo "  wake-ups over ${seconds} s, $label (thread id, name: count):"
  join "$work/before" "$work/after" | awk '{ printf "    %s %s: %d\n", $1, $2, $5 - $3 }'
  # Threads that started or ended inside the window are listed apart.
  join -v 2 "$work/before" "$work/after" | awk '{ printf "    %s %s: started in the window (%d)\n", $1, $2, $3 }'
}

memory_line() {
  local pid=$1 label=$2 child
  read -r rss anon file hwm < <(memory "$pid")
  printf '  %-34s RSS %6s MiB (anonymous %s, file-backed %s), peak %s MiB\n' "$label" "$rss" "$anon" "$file" "$hwm"
  for child in $(cat /proc/"$pid"/task/*/children 2>/dev/null); do
    read -r rss anon file hwm < <(memory "$child")
    printf '    its child %s (%s): RSS %s MiB (anonymous %s, file-backed %s), peak %s MiB\n' \
      "$child" "$(cat /proc/"$child"/comm 2>/dev/null)" "$rss" "$anon" "$file" "$hwm"
  done
}

# The file-backed pages by file, largest first: what the shared libraries cost.
show_mappings() {
  local pid=$1
  echo "  file-backed resident pages, largest 12 files (KiB), of $(awk '$6 ~ /\.so/ { print $6 }' /proc/$pid/maps | sort -u | wc -l) shared libraries mapped:"
  awk '/^[0-9a-f]+-[0-9a-f]+ / { name = $6 } /^Rss:/ { if (name ~ /^\//) rss[name] += $2 }
       END { for (n in rss) print rss[n], n }' /proc/"$pid"/smaps | sort -rn | head -12 | awk '{ printf "    %6d %s\n", $1, $2 }'
}

# Which of Qt's GUI libraries (and the display, font and GL libraries they bring) the process
# maps. libX11, libX11-xcb, libxcb (with libXau, libXdmcp) come with libpulse too, so they are
# not counted.
show_gui_libraries() {
  local pid=$1 libs qt others
  libs=$(awk '$6 ~ /\.so/ { print $6 }' /proc/"$pid"/maps | sort -u | sed 's|.*/||')
  qt=$(grep -E '^libQt6(Gui|Widgets|XcbQpa|OpenGL)' <<<"$libs" | tr '\n' ' ')
  others=$(grep -E '^lib(xcb-|X[a-z]|fontconfig|freetype|harfbuzz|GL|EGL|xkbcommon|png|graphite|icuuc|wayland)' <<<"$libs" |
    grep -vE '^lib(Xau|Xdmcp|icuuc)' | tr '\n' ' ')
  echo "  Qt GUI libraries mapped: ${qt:-none}"
  echo "  display, font and GL libraries mapped (beside libpulse's X11 client): ${others:-none}"
}

show_stacks() {
  local pid=$1
  [ "$stacks" = 1 ] || return 0
  command -v gdb >/dev/null || { echo "  (no gdb for --stacks)"; return 0; }
  echo "  innermost frames per thread:"
  gdb -p "$pid" -batch -ex 'set pagination off' -ex 'thread apply all bt 12' 2>/dev/null |
    awk '/^Thread /{ print "   " $0; next } /^#/{ if ($0 ~ /ondabar|RunLoop|Station|HttpServer|Pulse|Qt|QThread|poll|futex|nanosleep|epoll/) print "      " $0 }'
}

# Samples VmRSS every 0.2 s for $2 seconds; prints the largest in MiB. (VmHWM alone can miss a
# peak: the kernel folds the current RSS into it only at some points.)
sample_peak() {
  local pid=$1 n=$(( $2 * 5 )) peak=0 rss i
  for ((i = 0; i < n; i++)); do
    rss=$(field /proc/"$pid"/status VmRSS)
    [ -n "$rss" ] && ((rss > peak)) && peak=$rss
    sleep 0.2
  done
  mib "$peak"
}

# Waits until `test` succeeds, up to $2 seconds.
wait_for() {
  local test=$1 limit=$2 i
  for ((i = 0; i < limit * 10; i++)); do
    eval "$test" && return 0
    sleep 0.1
  done
  return 1
}

fresh_home() {
  rm -rf "$work/home"
  mkdir -p "$work/home/config" "$work/home/cache" "$work/home/Music"
  export HOME=$work/home XDG_CONFIG_HOME=$work/home/config XDG_CACHE_HOME=$work/home/cache
  export XDG_MUSIC_DIR=$work/home/Music XDG_RUNTIME_DIR=$work/home/runtime
  mkdir -m 700 -p "$XDG_RUNTIME_DIR"
}

# Starts ondabar-station over the demo library made by the first pass; sets service_args.
start_external_station() {
  local tool=$bin/station/ondabar-station
  [ -x "$tool" ] || { echo "run.sh: $tool missing" >&2; exit 1; }
  "$tool" --music "$XDG_CACHE_HOME/ondabar/demo" >"$work/station" 2>"$work/station-err" &
  local spid=$!
  pids+=("$spid")
  wait_for 'grep -q "^listening on " "$work/station"' 30 || { echo "run.sh: the station did not start" >&2; exit 1; }
  service_args=(--service-url "$(sed -n 's/^listening on //p' "$work/station")")
  memory_line "$spid" "the external ondabar-station"
}

run_tui() {
  echo "## terminal menu (ondabar --tui, $station station)"
  fresh_home
  local pass pid
  service_args=(--demo)
  for pass in first later; do
    [ $pass = later ] && [ "$station" = external ] && start_external_station
    rm -f "$work/keys"
    mkfifo "$work/keys"
    sleep 100000 >"$work/keys" &
    local holder=$!
    pids+=("$holder")
    "$app" --tui "${service_args[@]}" <"$work/keys" >"$work/screen" 2>"$work/err" &
    pid=$!
    pids+=("$pid")
    if ! wait_for 'grep -q "Quit" "$work/screen"' 600; then
      echo "run.sh: the menu did not appear" >&2; cat "$work/err" >&2; exit 1
    fi
    sleep 2
    if [ $pass = first ]; then
      memory_line "$pid" "after making the demo library"
      printf q >"$work/keys"
      wait "$pid"
      kill "$holder"; wait "$holder" 2>/dev/null
      continue
    fi
    memory_line "$pid" "stopped (library made before)"
    wakeups "$pid" "stopped"
    printf p >"$work/keys"
    wait_for 'tail -c 4000 "$work/screen" | grep -q "Pause"' 30 || echo "  (the menu never showed Pause)"
    echo "  playing: largest RSS sampled over 10 s: $(sample_peak "$pid" 10) MiB"
    memory_line "$pid" "playing, 10 s in"
    show_mappings "$pid"
    show_gui_libraries "$pid"
    printf p >"$work/keys"
    sleep 3
    wakeups "$pid" "paused"
    memory_line "$pid" "paused, at the end"
    show_stacks "$pid"
    printf q >"$work/keys"
    wait "$pid"
    kill "$holder"; wait "$holder" 2>/dev/null
  done
}

run_tray() {
  echo "## tray (Xvfb, trayer, private session bus, ondabar --demo)"
  for tool in Xvfb trayer dbus-daemon playerctl xdotool; do
    command -v $tool >/dev/null || { echo "  skipped: $tool is missing"; return 0; }
  done
  fresh_home
  exec 3>"$work/display"
  Xvfb -displayfd 3 -screen 0 640x480x24 -nolisten tcp 2>/dev/null &
  pids+=($!)
  exec 3>&-
  wait_for '[ -s "$work/display" ]' 10 || { echo "  skipped: Xvfb did not start"; return 0; }
  export DISPLAY=:$(cat "$work/display")
  trayer --edge top --align right --widthtype request --height 24 >/dev/null 2>&1 &
  pids+=($!)
  wait_for 'xprop -root _NET_SUPPORTING_WM_CHECK >/dev/null 2>&1; xdotool search --classname panel >/dev/null 2>&1' 10
  sleep 1
  dbus-daemon --session --nofork --print-address=4 4>"$work/bus" >/dev/null 2>&1 &
  pids+=($!)
  wait_for '[ -s "$work/bus" ]' 10 || { echo "  skipped: no session bus"; return 0; }
  export DBUS_SESSION_BUS_ADDRESS=$(head -1 "$work/bus")
  # Made once beforehand, so that this run shows the steady client.
  "$app" --demo --tui </dev/null >/dev/null 2>&1 &
  local maker=$!
  pids+=("$maker")
  wait_for '[ -f "$XDG_CACHE_HOME/ondabar/demo/.complete" ]' 600
  kill "$maker"; wait "$maker" 2>/dev/null
  "$app" --demo >"$work/out" 2>"$work/err" &
  local pid=$!
  pids+=("$pid")
  if ! wait_for 'playerctl -p ondabar status >/dev/null 2>&1' 30; then
    echo "  skipped: the client's MPRIS player did not appear"; cat "$work/err"; return 0
  fi
  sleep 3
  grep -q "showing the menu in the terminal" "$work/err" && echo "  (no tray icon: the client fell back to the terminal menu)"
  memory_line "$pid" "stopped"
  wakeups "$pid" "stopped"
  playerctl -p ondabar play-pause
  wait_for '[ "$(playerctl -p ondabar status 2>/dev/null)" = Playing ]' 30 || echo "  (never Playing)"
  echo "  playing: largest RSS sampled over 10 s: $(sample_peak "$pid" 10) MiB"
  memory_line "$pid" "playing, 10 s in"
  show_mappings "$pid"
  show_gui_libraries "$pid"
  playerctl -p ondabar play-pause
  sleep 3
  wakeups "$pid" "paused"
  memory_line "$pid" "paused, at the end"
  show_stacks "$pid"
  kill "$pid"; wait "$pid" 2>/dev/null
}

# One floor program playing the MP3 at $2 from a loopback server: its memory and mappings.
floor_once() {
  local floor=$1 url=$2 label=$3
  [ -x "$floor" ] || { echo "  skipped: $floor missing; build the release preset"; return 0; }
  echo "### $label"
  "$floor" "$url" >/dev/null 2>"$work/err" &
  local pid=$!
  pids+=("$pid")
  sleep 2
  echo "  playing: largest RSS sampled over 10 s: $(sample_peak "$pid" 10) MiB"
  memory_line "$pid" "playing, 12 s in"
  show_mappings "$pid"
  show_gui_libraries "$pid"
  kill "$pid"; wait "$pid" 2>/dev/null
}

run_floor() {
  echo "## the library floors (an MP3 over HTTP through libcurl, libmpg123, PulseAudio)"
  fresh_home
  mkdir -p "$work/www"
  ffmpeg -nostdin -loglevel error -f lavfi -i "sine=f=440:d=60" -ac 2 -ar 44100 -c:a libmp3lame -b:a 128k \
    "$work/www/song.mp3" || return 1
  local port
  port=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
  python3 -m http.server "$port" --bind 127.0.0.1 --directory "$work/www" >/dev/null 2>&1 &
  pids+=($!)
  wait_for "curl -sf -o /dev/null -r 0-0 http://127.0.0.1:$port/song.mp3" 10 || { echo "  skipped: no server"; return 0; }
  floor_once "$bin/bench/tray/tray_memory_floor" "http://127.0.0.1:$port/song.mp3" \
    "tray_memory_floor: offscreen Qt Widgets with a menu, Qt Network, the session bus"
  floor_once "$bin/bench/tray/tray_memory_floor_core" "http://127.0.0.1:$port/song.mp3" \
    "tray_memory_floor_core: QCoreApplication, Qt Network, the session bus"
}

case $mode in
  tui) run_tui ;;
  tray) run_tray ;;
  both) run_tui; run_tray ;;
  floor) run_floor ;;
  *) echo "run.sh: --mode tui, tray, both or floor" >&2; exit 2 ;;
esac
