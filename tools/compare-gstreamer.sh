#!/usr/bin/env bash
# The demo call beside GStreamer doing the same job, CPU per frame per
# direction from each process's own accounting, and their ratio.
#
#   tools/compare-gstreamer.sh [--seconds 10] [--repeat 1] [--width 1280]
#                              [--height 720] [--fps 30] [--bitrate 2000000]
#                              [--source test|camera|both]
#
# The demo: tools/run-call.sh with the size, rate and bit rate given, two
# engine processes calling each other on 127.0.0.1 (each sends one direction
# and receives the other); its CPU is what each process's clock
# (CLOCK_PROCESS_CPUTIME_ID) counted up to its stop, its frames what each side
# sent. GStreamer: one direction, a sender
#   videotestsrc is-live=true ! x264enc tune=zerolatency speed-preset=veryfast
#   threads=1 ... ! rtph264pay ! udpsink
# and a receiver
#   udpsrc ! rtpjitterbuffer ! rtph264depay ! avdec_h264 max-threads=1 ! fakesink
# (inside fpsdisplaysink, which counts the pictures), the sender timed by the
# shell (user + system CPU of the finished process), the receiver by its
# /proc/<pid>/stat. --source test sends videotestsrc's pattern; --source
# camera sends the demo camera's own pictures (ve_call --make-pictures, read
# by filesrc ! rawvideoparse ! clocksync, given to x264 as NV12 as the engine
# gives it), so that both encoders code the same
# pictures; both (the default) gives a line for each. x264 is given the bit rate,
# key-frame interval and profile the engine's encoder logged ("[P#]" and
# "LocalSender::Start" lines): the engine keeps 90 % of the negotiated rate
# for the video. Both decoders run one thread.
#
# Per frame per direction: the demo's two processes' CPU over the frames of
# both directions; GStreamer's sender and receiver CPU over the pictures of
# its one direction. Pin it for steadier figures, e.g. taskset -c 0-7.
set -euo pipefail
cd "$(dirname "$0")/.."
prog=compare-gstreamer.sh

fail() {
  echo "$prog: $*" >&2
  exit 2
}

seconds=10
repeat=1
width=1280
height=720
fps=30
bitrate=2000000
source=both
while [ $# -gt 0 ]; do
  case "$1" in
    --seconds) seconds=$2 ;;
    --repeat) repeat=$2 ;;
    --width) width=$2 ;;
    --height) height=$2 ;;
    --fps) fps=$2 ;;
    --bitrate) bitrate=$2 ;;
    --source) source=$2 ;;
    -h | --help)
      sed -n '2,32p' "$0" | sed 's/^# \{0,1\}//'
      exit 0
      ;;
    *) fail "unknown option $1" ;;
  esac
  [ $# -ge 2 ] || fail "$1 needs a value"
  shift 2
done
for v in "$seconds" "$repeat" "$width" "$height" "$fps" "$bitrate"; do
  [[ "$v" =~ ^[1-9][0-9]*$ ]] || fail "$v: not a positive whole number"
done
case "$source" in test | camera | both) ;; *) fail "--source $source: test, camera or both" ;; esac
command -v gst-launch-1.0 >/dev/null || fail "gst-launch-1.0 is missing (tools/setup.sh installs it)"

# A value of a side's key=value figures.
value() { sed -n "s/^$2=//p" "$1" | head -n 1; }

# The demo once: prints "cpu_ms frames folder" for both sides together; the
# call folder keeps the engine's log.
run_demo() {
  local out dir
  out=$(VE_CALL_KEEP=1 tools/run-call.sh --width "$width" --height "$height" --fps "$fps" \
    --bitrate "$bitrate" --seconds "$1" 2>&1) || {
    echo "$out" | tail -n 20 >&2
    fail "the demo call failed"
  }
  dir=$(echo "$out" | sed -n 's/^call folder: //p' | tail -n 1)
  [ -d "$dir" ] || fail "the demo left no call folder"
  local cpu=0 frames=0 s
  for s in A B; do
    cpu=$(awk -v a="$cpu" -v b="$(value "$dir/$s.stats" process_cpu_ms)" 'BEGIN { print a + b }')
    frames=$((frames + $(value "$dir/$s.stats" frames_sent)))
  done
  echo "$cpu $frames $dir"
}

# The encoder settings the engine logged: bit rate (bit/s) and GoP (frames).
encoder_settings() {
  local log=$1/A.log rate gop
  rate=$(grep -a -o '\[P#\] bitrate:[0-9]*' "$log" | head -n 1 | sed 's/.*bitrate://')
  gop=$(grep -a -o 'gopLen=[0-9]*' "$log" | head -n 1 | sed 's/gopLen=//')
  [ -n "$rate" ] && [ -n "$gop" ] || fail "the engine's encoder line is missing from $log"
  echo "$rate $gop"
}

# User + system CPU in ms of a command run to its end, from the shell's
# accounting of its process.
cpu_of() {
  local out=$1 t TIMEFORMAT='%3U %3S'
  shift
  { t=$( { time "$@" >"$out" 2>&1; } 2>&1 ); } || true
  awk -v u="${t% *}" -v s="${t#* }" 'BEGIN { printf "%.1f", (u + s) * 1000 }'
}

# User + system CPU in ms of a running process, from its /proc/<pid>/stat.
cpu_of_pid() {
  awk -v hz="$(getconf CLK_TCK)" '{ sub(/^.*\) /, ""); printf "%.1f", ($12 + $13) * 1000 / hz }' "/proc/$1/stat"
}

# GStreamer once, one direction, from source (test or camera): prints
# "sender_cpu_ms receiver_cpu_ms pictures".
run_gstreamer() {
  local rate_kbit=$1 gop=$2 from=$3 port=$4 frames=$((seconds * fps)) dir
  dir=$(mktemp -d "${TMPDIR:-/tmp}/ve-gst.XXXXXX")
  local caps="application/x-rtp,media=video,encoding-name=H264,clock-rate=90000,payload=96"
  gst-launch-1.0 -e -v udpsrc port="$port" caps="$caps" ! rtpjitterbuffer ! rtph264depay \
    ! avdec_h264 max-threads=1 ! fpsdisplaysink name=count video-sink=fakesink text-overlay=false sync=false fps-update-interval=100 \
    >"$dir/receiver.out" 2>&1 &
  local receiver=$!
  sleep 1  # the receiver listens before the first packet
  local sender_cpu raw="video/x-raw,format=I420,width=$width,height=$height,framerate=$fps/1" input
  if [ "$from" = test ]; then
    input=(videotestsrc is-live=true num-buffers="$frames" ! "$raw")
  else
    # x264 takes NV12 as it is, as the engine's encoder does.
    input=(filesrc location="$pictures_file" ! rawvideoparse format=nv12 width="$width" height="$height"
      framerate="$fps/1" ! clocksync ! "video/x-raw,format=NV12")
  fi
  sender_cpu=$(cpu_of "$dir/sender.out" gst-launch-1.0 -q "${input[@]}" \
    ! x264enc tune=zerolatency speed-preset=veryfast threads=1 bitrate="$rate_kbit" key-int-max="$gop" \
    ! "video/x-h264,profile=baseline" ! rtph264pay ! udpsink host=127.0.0.1 port="$port")
  sleep 1  # the last packets drain and the count is written again
  local receiver_cpu
  receiver_cpu=$(cpu_of_pid "$receiver")
  kill -INT "$receiver" 2>/dev/null || true
  wait "$receiver" || true
  local pictures
  pictures=$(grep -a -o 'rendered: [0-9]*' "$dir/receiver.out" | tail -n 1 | sed 's/rendered: //')
  rm -rf "$dir"
  echo "$sender_cpu $receiver_cpu ${pictures:-0}"
}

pictures_file=
if [ "$source" != test ]; then
  pictures_file=$(mktemp "${TMPDIR:-/tmp}/ve-pictures.XXXXXX")
  "${VE_BUILD_DIR:-build}/tools/call/ve_call" --make-pictures "$pictures_file" --width "$width" --height "$height" \
    --fps "$fps" --seconds "$seconds" >/dev/null 2>&1 || true
fi

echo "demo: tools/run-call.sh at ${width}x${height}, $fps fps, $bitrate bit/s, $seconds s; GStreamer the same, at the same time"
# A short call first, for the settings the engine gives its encoder.
read -r _ _ first_dir < <(run_demo 2)
[ -n "${first_dir:-}" ] || fail "the demo call failed"
read -r rate gop < <(encoder_settings "$first_dir")
rm -rf "$first_dir"
sources=(test camera)
[ "$source" = both ] || sources=("$source")
results=$(mktemp -d "${TMPDIR:-/tmp}/ve-compare.XXXXXX")
trap 'rm -rf "$results" ${pictures_file:+"$pictures_file"}' EXIT
ratios=()
for ((i = 1; i <= repeat; i++)); do
  echo "(load: $(cut -d' ' -f1-3 /proc/loadavg) on $(nproc) processors)"
  # GStreamer and the demo side by side, so that the machine's load weighs
  # on both alike.
  port=$((20000 + (RANDOM % 2000) * 4))
  jobs_running=()
  for k in "${!sources[@]}"; do
    run_gstreamer $((rate / 1000)) "$gop" "${sources[$k]}" $((port + 2 * k)) >"$results/${sources[$k]}" &
    jobs_running+=($!)
  done
  read -r demo_cpu demo_frames work_dir < <(run_demo "$seconds")
  [ -n "${work_dir:-}" ] || fail "the demo call failed"
  rm -rf "$work_dir"
  for j in "${jobs_running[@]}"; do wait "$j" || true; done
  for from in "${sources[@]}"; do
    read -r send_cpu recv_cpu pictures <"$results/$from"
    [ "$demo_frames" -gt 0 ] && [ "${pictures:-0}" -gt 0 ] ||
      fail "no frames counted (demo $demo_frames, GStreamer from $from ${pictures:-0})"
    line=$(awk -v dc="$demo_cpu" -v df="$demo_frames" -v sc="$send_cpu" -v rc="$recv_cpu" -v n="$pictures" \
      -v sf=$((seconds * fps)) -v kb=$((rate / 1000)) -v gop="$gop" -v from="$from" 'BEGIN {
        demo = dc / df; send = sc / sf; recv = rc / n; gst = send + recv
        printf "run: demo %.2f ms/frame/direction (%d frames, %.0f ms); GStreamer from %s %.2f (send %.2f over %d, receive %.2f over %d; x264 %d kbit/s, key every %d); demo/GStreamer %.2f\n",
          demo, df, dc, from, gst, send, sf, recv, n, kb, gop, demo / gst
      }')
    echo "$line"
    ratios+=("$from $(echo "$line" | sed 's/.*demo\/GStreamer //')")
  done
done
if [ "$repeat" -gt 1 ]; then
  for from in test camera; do
    printf '%s\n' "${ratios[@]}" | sed -n "s/^$from //p" | sort -n | awk -v from="$from" 'NF { r[++n] = $1; s += $1 }
      END { if (n) printf "demo/GStreamer from %s over %d runs: median %.2f, min %.2f, max %.2f, mean %.2f\n",
        from, n, r[int((n + 1) / 2)], r[1], r[n], s / n }'
  done
fi
