# The command lines of the other players the benches compare ondabar-play with, each playing URL
# into the default PulseAudio sink (PULSE_SINK chooses another) with its own defaults otherwise.
# Printed for the caller to split into words:
#   peer_command mpg123|ffplay|gst|mpv URL
peer_command() {
  case $1 in
    mpg123) echo "mpg123 -q -o pulse $2" ;;
    ffplay) echo "ffplay -nodisp -autoexit -loglevel quiet $2" ;;
    gst) echo "gst-launch-1.0 -q playbin uri=$2 audio-sink=pulsesink video-sink=fakesink" ;;
    mpv) echo "mpv --no-video --ao=pulse --really-quiet --no-config $2" ;;
    *) return 1 ;;
  esac
}
