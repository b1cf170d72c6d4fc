#!/usr/bin/env bash
# Builds the extension modules' wheels (pyproject.toml) with .venv's pinned backend, without
# the package index, into DIST (its earlier wheels of the modules replaced):
#   corvane_modules-VERSION-cp313-cp313-manylinux_<glibc>_x86_64.whl
#       for .venv's CPython 3.13, repaired by auditwheel to the manylinux tag that the
#       modules' symbol versions allow, which auditwheel then confirms
#   corvane_modules-VERSION-cp313-cp313-win_amd64.whl
#       cross-built with MinGW-w64 against the Windows interpreter tree; each module may
#       import python313.dll and Windows' own DLLs alone (platform/windows/win32/tests/dll_exports.py)
# Then both are checked to hold corvane/ alone (tools/wheel_test.py check). Each build keeps
# its CMake tree (build/wheel, build-windows/wheel), so that a second run builds what changed.
#   wheels.sh DIST WINDOWS_PYTHON_TREE JOBS
set -euo pipefail
cd "$(dirname "$0")/.."
dist=$(realpath -m "$1")
windows_python=$(realpath "$2")
jobs=$3
py=.venv/bin/python
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

backend() {
  local name=$1; shift
  echo "wheels: building the $name wheel"
  CMAKE_BUILD_PARALLEL_LEVEL=$jobs "$py" -m build --wheel --no-isolation --outdir "$work/$name" "$@" . \
      >"$work/$name.log" 2>&1 || { cat "$work/$name.log" >&2; echo "wheels: the $name wheel failed" >&2; exit 1; }
}

backend linux -Cbuild-dir=build/wheel
PATH="$PWD/.venv/bin:$PATH" .venv/bin/auditwheel repair -w "$work/repaired" "$work"/linux/*.whl >"$work/repair.log" 2>&1 ||
  { cat "$work/repair.log" >&2; exit 1; }
linux_wheel=$(echo "$work"/repaired/*.whl)
.venv/bin/auditwheel show "$linux_wheel" >"$work/show.txt"
tag=$(basename "$linux_wheel" .whl | cut -d- -f5)
grep -q "consistent with the following platform tag: \"$tag\"" <(tr -s ' \n' ' ' <"$work/show.txt") ||
  { cat "$work/show.txt" >&2; echo "wheels: auditwheel does not confirm $tag" >&2; exit 1; }

backend windows -Cbuild-dir=build-windows/wheel -Ccmake.toolchain-file=tools/mingw-w64.cmake \
        -Ccmake.define.CORVANE_WINDOWS_PYTHON="$windows_python" -Cwheel.tags=cp313-cp313-win_amd64
windows_wheel=$(echo "$work"/windows/*.whl)
"$py" -m zipfile -e "$windows_wheel" "$work/windows-files"
"$py" platform/windows/win32/tests/dll_exports.py --objdump x86_64-w64-mingw32-objdump --allow python313.dll \
      "$work/windows-files/corvane/learner.cp313-win_amd64.pyd=PyInit_learner" \
      "$work/windows-files/corvane/listener_space.cp313-win_amd64.pyd=PyInit_listener_space"

"$py" tools/wheel_test.py check "$linux_wheel" "$windows_wheel"
mkdir -p "$dist"
rm -f "$dist"/corvane_modules-*.whl
cp "$linux_wheel" "$windows_wheel" "$dist/"
echo "wheels: $(basename "$linux_wheel") ($tag, confirmed by auditwheel) and $(basename "$windows_wheel") in $dist"
