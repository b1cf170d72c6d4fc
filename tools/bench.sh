#!/usr/bin/env bash
# Runs every benchmark the build produced, then the Python ones.
set -euo pipefail
cd "$(dirname "$0")/.."
# The host's soak benchmark runs in real time: SOAK_SECONDS is the length of each run.
for b in build/bench/*; do
  [ -x "$b" ] || continue
  echo "== $(basename "$b")"
  case $(basename "$b") in
    bench_host_soak) "$b" "${SOAK_SECONDS:-30}" ;;
    corvane_engine_bench)
      "$b"
      # The same shapes through both trees' frame benchmark, side by side on one core.
      echo "== engine frames, Linux and Windows"
      .venv/bin/python tools/bench_targets.py linux=build/engine/corvane_engine_frames \
        windows=build-windows/engine/corvane_engine_frames.exe ;;
    *) "$b" ;;
  esac
done
# The Python benchmarks import the extension modules from the build tree.
python_dir="${CORVANE_BUILD_DIR:-build}/python"
shopt -s globstar nullglob
for b in src/**/bench_*.py; do
  echo "== $b"
  PYTHONPATH="$python_dir" .venv/bin/python "$b"
done
