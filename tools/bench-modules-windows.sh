#!/usr/bin/env bash
# An extension module's Python benchmark on the Windows modules and interpreter under Wine
# (make windows first); tools/bench.sh runs it after the same benchmark's Linux figures.
#   bench-modules-windows.sh SCRIPT ...
set -euo pipefail
cd "$(dirname "$0")/.."
windows=build-windows
python_exe=$windows/deps/cpython/python.exe
for need in "$python_exe" "$windows/testsupport/wine_python/wine_complex.dll"; do
  [ -f "$need" ] || { echo "bench-modules-windows: $need is missing (make windows)" >&2; exit 1; }
done
for b in "$@"; do
  echo "== $b (Windows, under Wine)"
  .venv/bin/python testsupport/wine_python/wine_python.py --prefix "$windows/wine-python-prefix" \
      --python "$python_exe" --dll "$windows/testsupport/wine_python/wine_complex.dll" \
      --env "PYTHONPATH=Z:$(realpath "$windows/python")" --env OPENBLAS_NUM_THREADS=1 \
      -- "Z:$(realpath "$b")"
done
