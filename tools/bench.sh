#!/usr/bin/env bash
# Runs every benchmark the build produced, then the Python ones.
set -euo pipefail
cd "$(dirname "$0")/.."
for b in build/bench/*; do
  [ -x "$b" ] || continue
  echo "== $(basename "$b")"
  "$b"
done
# The Python benchmarks import the extension modules from the build tree.
python_dir="${CORVANE_BUILD_DIR:-build}/python"
shopt -s globstar nullglob
for b in src/**/bench_*.py; do
  echo "== $b"
  PYTHONPATH="$python_dir" .venv/bin/python "$b"
done
