#!/usr/bin/env bash
# Runs every benchmark the build produced, then the Python ones.
set -euo pipefail
cd "$(dirname "$0")/.."
for b in build/bench/*; do
  [ -x "$b" ] || continue
  echo "== $(basename "$b")"
  "$b"
done
shopt -s globstar nullglob
for b in src/**/bench_*.py; do
  echo "== $b"
  PYTHONPATH=src .venv/bin/python "$b"
done
