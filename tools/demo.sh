#!/usr/bin/env bash
# The host end to end on simulated endpoints: generated music plays into the virtual
# input, CorvaneHost captures its loopback, follows the listening output's clock through
# the resampler and renders it through a headphone graph; half-way through the graph is
# swapped through the control file. The listening output's sink becomes a WAV file.
#   tools/demo.sh           the Linux tree's programs (make demo)
#   tools/demo.sh --wine    CorvaneHost.exe and its tools under Wine (make demo-windows): the
#                           owning application is corvane_owner_process.exe (a Windows
#                           process whose id the host watches), the stop event a named event
#                           of the prefix
# Runs from built trees (make builds them first): the Linux tree always, for the
# listener-space kernels; with --wine the Windows tree for the programs.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
build=${CORVANE_BUILD_DIR:-$root/build}
py=$root/.venv/bin/python
seconds=${DEMO_SECONDS:-10}
stop_name="Corvane demo stop"
wine_mode=0
case ${1:-} in
  --wine) wine_mode=1 ;;
  "") ;;
  *) echo "usage: tools/demo.sh [--wine]" >&2; exit 2 ;;
esac

if [ $wine_mode = 1 ]; then
  wbuild=${CORVANE_WINDOWS_BUILD_DIR:-$root/build-windows}
  out=$wbuild/demo
  wine=/usr/lib/wine/wine64
  host=$wbuild/host/CorvaneHost.exe
  graphs=$wbuild/host/tools/corvane_demo_graphs.exe
  signal=$wbuild/host/tools/corvane_signal_event.exe
  owner=$wbuild/host/tools/corvane_owner_process.exe
  ffmpeg=$wbuild/deps/ffmpeg/bin
  for tool in "$host" "$graphs" "$signal" "$owner" "$ffmpeg/avutil-57.dll" "$ffmpeg/swresample-4.dll"; do
    [ -f "$tool" ] || { echo "demo: $tool is not built (run make windows)" >&2; exit 1; }
  done
  # The test run's prefix (made once), its server kept up between the programs.
  export WINEPREFIX=$wbuild/wine-prefix WINEDEBUG=-all WINEARCH=win64 WINEDLLOVERRIDES="mscoree,mshtml="
  unset DISPLAY WAYLAND_DISPLAY
  "$py" testsupport/wine_python/wine_test.py --prefix "$WINEPREFIX" --init
  win() { echo "Z:$1"; }    # a path as the Windows programs name it
  run() { "$wine" "$@"; }
  ready_tries=200
else
  out=$build/demo
  host=$build/host/CorvaneHost
  graphs=$build/host/tools/corvane_demo_graphs
  signal=$build/host/tools/corvane_signal_event
  for tool in "$host" "$graphs" "$signal"; do
    [ -x "$tool" ] || { echo "demo: $tool is not built (run make build)" >&2; exit 1; }
  done
  win() { echo "$1"; }
  run() { "$@"; }
  ready_tries=100
fi

rm -rf "$out"
mkdir -p "$out/resampler"

if [ $wine_mode = 1 ]; then
  cp "$ffmpeg/avutil-57.dll" "$ffmpeg/swresample-4.dll" "$out/resampler/"
else
  mkdir -p "$out/events"
  chmod 700 "$out/events"  # the host refuses an event folder others can write
  export CORVANE_EVENT_DIR=$out/events
  # The system's FFmpeg libraries under the names the host loads.
  link_library() {
    local name=$1 file
    for dir in /usr/lib/x86_64-linux-gnu /usr/lib/aarch64-linux-gnu /usr/lib64 /usr/lib; do
      file=$(find "$dir" -maxdepth 1 -name "lib$name.so.[0-9]*" 2>/dev/null \
             | grep -E "lib$name\.so\.[0-9]+$" | head -n 1) || true
      if [ -n "$file" ]; then
        ln -s "$file" "$out/resampler/$name-${file##*.so.}.so"
        return 0
      fi
    done
    echo "demo: lib$name is not installed (tools/apt-packages.txt)" >&2
    exit 1
  }
  link_library avutil
  link_library swresample
fi

"$py" host/tools/demo_audio.py music "$out/music.wav" --bars $((seconds / 2 + 2))
PYTHONPATH=$build/python "$py" host/tools/demo_kernels.py "$out/kernels.txt" --build "$build"
# The initial graph, and the changed one's envelope kept aside until the swap.
run "$graphs" "$(win "$out/kernels.txt")" "$(win "$out/graph")" "$(win "$out/swap.cvc")" 2 >/dev/null

# What other applications play into the virtual input: the music.
cat >"$out/scenario" <<EOF
endpoint id=VirtualCable ppm=80 tick_jitter_us=200 timestamp_jitter_us=20 source=file path=$(win "$out/music.wav")
endpoint id=Speakers client3=0 tick_jitter_us=200 timestamp_jitter_us=20
sink_file endpoint=Speakers path=$(win "$out/speakers.f32")
sink_file endpoint=VirtualCable path=$(win "$out/virtual.f32")
EOF

# The owning application: this shell, or under Wine a Windows process that lives well
# beyond the run and is ended after it.
owner_pid=
app_pid=$$
if [ $wine_mode = 1 ]; then
  run "$owner" $(((seconds + 120) * 1000)) "$(win "$out/owner.pid")" &
  owner_pid=$!
  for _ in $(seq 100); do
    [ -s "$out/owner.pid" ] && break
    sleep 0.1
  done
  app_pid=$(cat "$out/owner.pid" 2>/dev/null || true)
  [ -n "$app_pid" ] || { kill "$owner_pid" 2>/dev/null; echo "demo: the owner did not start" >&2; exit 1; }
fi

CORVANE_AUDIO_SCENARIO=$(win "$out/scenario") run "$host" VirtualCable Speakers \
  "$(win "$out/graph")" "$(win "$out/control")" "$app_pid" "$stop_name" "$(win "$out/ready")" \
  3 3 "$(win "$out/resampler")" &
host_pid=$!

failed() {
  echo "demo: $1" >&2
  [ -f "$out/ready.error" ] && echo "demo: host error: $(cat "$out/ready.error")" >&2
  kill "$host_pid" $owner_pid ${recorder_pid:-} 2>/dev/null || true
  exit 1
}

# The readiness file is made before its five bytes are written: wait for the text.
for _ in $(seq $ready_tries); do
  [ "$(cat "$out/ready" 2>/dev/null)" = ready ] && break
  kill -0 "$host_pid" 2>/dev/null || failed "the host ended before it was ready"
  sleep 0.1
done
[ "$(cat "$out/ready" 2>/dev/null)" = ready ] || failed "no readiness within $((ready_tries / 10)) s"
echo "demo: host ready; playing for $seconds s"
# The transport over time, for the picture.
"$py" host/tools/demo_transport.py record "$out/control" "$out/transport.jsonl" &
recorder_pid=$!

sleep $((seconds / 2))
# Written whole, then moved over the control path, so the runtime never reads half of it.
cp "$out/swap.cvc" "$out/control.next"
mv "$out/control.next" "$out/control"
swap_ms=$(date +%s%3N)
echo "demo: graph revision 2 written to the control file"
sleep $((seconds - seconds / 2))

# A summary read before the stop, while the status files are still being rewritten.
"$py" host/tools/demo_audio.py summary "$out/control" >"$out/summary.txt"
kill "$recorder_pid" 2>/dev/null || true
wait "$recorder_pid" 2>/dev/null || true
run "$signal" "$stop_name" || failed "could not signal the stop event"
code=0
wait "$host_pid" || code=$?
if [ -n "$owner_pid" ]; then
  kill "$owner_pid" 2>/dev/null || true
  wait "$owner_pid" 2>/dev/null || true
fi
[ "$code" -eq 0 ] || failed "the host exited with $code"

"$py" host/tools/demo_audio.py sink-to-wav "$out/speakers.f32" "$out/speakers.wav"
cat "$out/summary.txt"
graph_latency=$("$py" -c 'import json,sys; print(json.load(open(sys.argv[1]))["dsp_latency_frames"])' \
  "$out/control.transport" 2>/dev/null || echo 0)
"$py" host/tools/demo_audio.py marker-latency "$out/music.wav" "$out/virtual.f32.ticks" \
  "$out/speakers.f32" "$out/speakers.f32.ticks" --graph-latency "$graph_latency"
"$py" host/tools/demo_transport.py plot "$out/transport.jsonl" "$out/transport.png" --swap-ms "$swap_ms"
echo "demo: listening output written to $out/speakers.wav, the transport drawn in $out/transport.png"
