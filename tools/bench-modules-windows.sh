#!/usr/bin/env bash
# The extension modules' Python benchmarks on both builds: each one's Linux figures, then the
# same benchmark on the Windows modules and interpreter under Wine (make windows first).
set -euo pipefail
cd "$(dirname "$0")/.."
windows=build-windows
python_exe=$windows/deps/cpython/python.exe
for need in "$python_exe" "$windows/testsupport/wine_python/wine_complex.dll"; do
  [ -f "$need" ] || { echo "bench-modules-windows: $need is missing (make windows)" >&2; exit 1; }
done
shopt -s globstar nullglob
for b in src/**/bench_*.py; do
  echo "== $b (Linux)"
  PYTHONPATH="${CORVANE_BUILD_DIR:-build}/python" OPENBLAS_NUM_THREADS=1 .venv/bin/python "$b"
  echo "== $b (Windows, under Wine)"
  .venv/bin/python testsupport/wine_python/wine_python.py --prefix "$windows/wine-python-prefix" \
      --python "$python_exe" --dll "$windows/testsupport/wine_python/wine_complex.dll" \
      --env "PYTHONPATH=Z:$(realpath "$windows/python")" --env OPENBLAS_NUM_THREADS=1 \
      -- "Z:$(realpath "$b")"
done
