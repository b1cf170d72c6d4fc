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
