#!/usr/bin/env bash
# Lays out the Windows tree's deliverables as they go into an install root (README, "The
# Windows deliverables"), in DIST (made afresh):
#
#   Sorvel.exe                        the launcher; its folder is the install root
#   host/CorvaneHost.exe              the audio host
#   host/resampler/                   avutil-57.dll, swresample-4.dll (its resampler folder)
#   lib/CorvaneGraph.dll              the graph library
#   vst/CorvaneGraph1.dll ... 32.dll  the graph plug-in builds, and CorvaneVolume.dll
#   python/corvane/                   learner and listener_space (.cp313-win_amd64.pyd), their
#                                     stubs (.pyi) and py.typed, with the data set in
#                                     assets/spatial/personal/
#
#   dist-windows.sh WINDOWS_BUILD_DIR DIST
set -euo pipefail
cd "$(dirname "$0")/.."
wbuild=$(realpath "$1")
dist=$2
ffmpeg=$wbuild/deps/ffmpeg/bin
modules=$wbuild/python/corvane

need() {
  for f in "$@"; do
    [ -f "$f" ] || { echo "dist-windows: $f is not built (run make windows)" >&2; exit 1; }
  done
}
plugins=()
for n in $(seq 1 32); do plugins+=("$wbuild/vst/CorvaneGraph$n.dll"); done
need "$wbuild/launcher/windows/Sorvel.exe" "$wbuild/host/CorvaneHost.exe" \
     "$ffmpeg/avutil-57.dll" "$ffmpeg/swresample-4.dll" "$wbuild/lib/CorvaneGraph.dll" \
     "${plugins[@]}" "$wbuild/vst/CorvaneVolume.dll" \
     "$modules/learner.cp313-win_amd64.pyd" "$modules/listener_space.cp313-win_amd64.pyd" \
     "$modules/learner.pyi" "$modules/listener_space.pyi" "$modules/py.typed"

rm -rf "$dist"
mkdir -p "$dist/host/resampler" "$dist/lib" "$dist/vst" "$dist/python/corvane/assets/spatial"
cp "$wbuild/launcher/windows/Sorvel.exe" "$dist/"
cp "$wbuild/host/CorvaneHost.exe" "$dist/host/"
cp "$ffmpeg/avutil-57.dll" "$ffmpeg/swresample-4.dll" "$dist/host/resampler/"
cp "$wbuild/lib/CorvaneGraph.dll" "$dist/lib/"
cp "${plugins[@]}" "$wbuild/vst/CorvaneVolume.dll" "$dist/vst/"
cp "$modules/learner.cp313-win_amd64.pyd" "$modules/listener_space.cp313-win_amd64.pyd" \
   "$modules/learner.pyi" "$modules/listener_space.pyi" "$modules/py.typed" "$dist/python/corvane/"
cp -R src/corvane/assets/spatial/personal "$dist/python/corvane/assets/spatial/"
echo "dist-windows: $(find "$dist" -type f | wc -l) files in $dist"
