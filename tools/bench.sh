#!/usr/bin/env bash
# Runs the benchmarks the build produced, then the Python ones: all of them, or the parts
# BENCH names (words, separated by spaces or commas; see PARTS below and the README).
set -euo pipefail
cd "$(dirname "$0")/.."

# part: what it runs (programs in build/bench, or Python scripts under src/)
declare -A PARTS=(
  [engine]="corvane_engine_bench engine-frames"
  [peers]=peers
  [sim]=bench_sim_two_endpoints
  [host-transport]=bench_host_transport
  [host-latency]=bench_host_latency
  [host-soak]=bench_host_soak
  [learner]="src/corvane/learner/bench_learner.py src/corvane/learner/bench_learner_passes.py"
  [listener-space]="src/corvane/listener_space/bench_kernels.py src/corvane/listener_space/bench_listener_space.py"
)
ORDER=(engine peers sim host-transport host-latency host-soak learner listener-space)

parts=${BENCH:-all}
parts=${parts//,/ }
if [ "$parts" = all ]; then
  parts="${ORDER[*]}"
fi
for part in $parts; do
  [ -n "${PARTS[$part]+x}" ] || { echo "bench: no part '$part' (parts: ${ORDER[*]})" >&2; exit 2; }
done

# The Python benchmarks import the extension modules from the build tree.
python_dir="${CORVANE_BUILD_DIR:-build}/python"
for part in $parts; do
  for b in ${PARTS[$part]}; do
    echo "== $part: $b"
    case $b in
      # The modules' benchmarks: the Linux figures, then the Windows build's under Wine.
      *.py) echo "== $b (Linux)"
            PYTHONPATH="$python_dir" .venv/bin/python "$b"
            bash tools/bench-modules-windows.sh "$b" ;;
      # The host's soak benchmark runs in real time: SOAK_SECONDS is the length of each run.
      bench_host_soak) build/bench/$b "${SOAK_SECONDS:-30}" ;;
      # The same shapes through both trees' frame benchmark, side by side on one core.
      engine-frames) .venv/bin/python tools/bench_targets.py linux=build/engine/corvane_engine_frames \
                       windows=build-windows/engine/corvane_engine_frames.exe ;;
      # The engine against CamillaDSP and BruteFIR, which the set-up installs once.
      peers) camilladsp=$(bash tools/bench-peers-setup.sh)
             .venv/bin/python tools/bench_peers.py --camilladsp "$camilladsp" ;;
      *) build/bench/$b ;;
    esac
  done
done
