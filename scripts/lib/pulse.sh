# Starts and stops a private, headless PulseAudio daemon with a null sink named "nullsink".
# pulse_start exports PULSE_SERVER for the clients; pulse_stop ends the daemon by its PID.

pulse_start() {
  command -v pulseaudio >/dev/null || return 1
  ONDABAR_PULSE_DIR=$(mktemp -d /tmp/ondabar-pulse.XXXXXX)
  local d=$ONDABAR_PULSE_DIR
  mkdir -m 700 "$d/runtime" && mkdir "$d/state" "$d/config"
  PULSE_RUNTIME_PATH=$d/runtime PULSE_STATE_PATH=$d/state XDG_CONFIG_HOME=$d/config \
    pulseaudio -n --daemonize=yes --use-pid-file=yes --exit-idle-time=-1 --disallow-exit=yes \
      --log-target=file:"$d/pulseaudio.log" \
      -L "module-null-sink sink_name=nullsink rate=44100 channels=2 format=s16le" \
      -L "module-native-protocol-unix auth-anonymous=1 socket=$d/runtime/native" \
      </dev/null >/dev/null 2>&1 || return 1
  export PULSE_SERVER=unix:$d/runtime/native
  local i
  for i in $(seq 1 50); do
    pactl set-default-sink nullsink >/dev/null 2>&1 && return 0
    sleep 0.1
  done
  return 1
}

pulse_stop() {
  local d=${ONDABAR_PULSE_DIR:-}
  [ -n "$d" ] || return 0
  if [ -f "$d/runtime/pid" ]; then
    local pid
    pid=$(cat "$d/runtime/pid")
    kill "$pid" 2>/dev/null || true
    # Wait up to 5 s for it to go, so the folder can be removed.
    local i
    for i in $(seq 1 50); do
      kill -0 "$pid" 2>/dev/null || break
      sleep 0.1
    done
  fi
  rm -rf "$d"
  unset PULSE_SERVER ONDABAR_PULSE_DIR
}
