#!/usr/bin/env bash
# Builds what the Windows tree needs beside the toolchain, once, into a cache folder:
#   googletest/  GoogleTest from the system's sources, built for Windows
#   ffmpeg/bin/  avutil-57.dll and swresample-4.dll cross-built from Debian's source package
#   cpython/     CPython 3.13 for Windows x86-64 (the JavaCPP jar's interpreter tree) with
#                NumPy, SciPy and pytest installed by its own pip under Wine
# Each part is skipped when its stamp holds this script's digest (a changed recipe builds
# them all again).
#   windows-deps.sh CACHE_DIR TOOLCHAIN_FILE [LINUX_PYTHON]
set -euo pipefail
cache=$(realpath -m "$1")
toolchain=$(realpath "$2")
root=$(realpath "$(dirname "$0")/..")
linux_python=${3:-$root/.venv/bin/python}
jobs=$(nproc)
recipe=$(sha256sum "$(realpath "$0")" | cut -d' ' -f1)
mkdir -p "$cache"
built() { [ "$(cat "$1/.built" 2>/dev/null)" = "$recipe" ]; }

if ! built "$cache/googletest"; then
  echo "windows-deps: building GoogleTest for Windows"
  rm -rf "$cache/googletest" "$cache/googletest-build"
  cmake -S /usr/src/googletest -B "$cache/googletest-build" -G Ninja \
        -DCMAKE_TOOLCHAIN_FILE="$toolchain" -DCMAKE_BUILD_TYPE=Release \
        -DCMAKE_INSTALL_PREFIX="$cache/googletest" -DBUILD_GMOCK=OFF >/dev/null
  cmake --build "$cache/googletest-build" -j "$jobs" >/dev/null
  cmake --install "$cache/googletest-build" >/dev/null
  rm -rf "$cache/googletest-build"
  echo "$recipe" >"$cache/googletest/.built"
fi

if ! built "$cache/ffmpeg"; then
  echo "windows-deps: cross-building FFmpeg's libavutil and libswresample"
  rm -rf "$cache/ffmpeg" "$cache/ffmpeg-src" "$cache/ffmpeg-build"
  mkdir -p "$cache/ffmpeg-src" "$cache/ffmpeg-build"
  (cd "$cache/ffmpeg-src" && apt-get source -qq --download-only ffmpeg >/dev/null 2>&1 &&
     dpkg-source -x --skip-patches ffmpeg_*.dsc src >/dev/null)
  (cd "$cache/ffmpeg-build" &&
     "$cache/ffmpeg-src/src/configure" --target-os=mingw32 --arch=x86_64 \
        --cross-prefix=x86_64-w64-mingw32- --enable-cross-compile --prefix="$cache/ffmpeg" \
        --enable-shared --disable-static --disable-everything --enable-swresample \
        --disable-programs --disable-doc --disable-avcodec --disable-avformat \
        --disable-avdevice --disable-avfilter --disable-swscale --disable-postproc \
        --disable-network --disable-autodetect --disable-pthreads --enable-w32threads \
        --disable-x86asm --disable-debug --extra-ldflags=-static >configure.log 2>&1 &&
     make -j "$jobs" >make.log 2>&1 && make install >install.log 2>&1) ||
    { echo "windows-deps: the FFmpeg build failed (logs in $cache/ffmpeg-build)" >&2; exit 1; }
  rm -rf "$cache/ffmpeg-src" "$cache/ffmpeg-build"
  echo "$recipe" >"$cache/ffmpeg/.built"
fi

# The interpreter tree of the jar, in the standard layout (python.exe, python313.dll,
# bin/pythonw.exe, include/, libs/, lib/). Its pip installs the win_amd64 wheels that the
# Linux environment's pip fetches; under Wine 8 that needs `_wmi` blocked (the test set-up's
# sitecustomize does it) and pipes for the standard handles.
CPYTHON_ARTIFACT=org.bytedeco:cpython:3.13.5-1.5.12:jar:windows-x86_64
CPYTHON_WHEELS=(numpy==2.5.5 scipy==1.18.1 pytest==9.2.0 iniconfig==2.3.1 packaging==26.4
                pluggy==1.7.0 pygments==2.21.0 colorama==0.4.6)
if ! built "$cache/cpython"; then
  echo "windows-deps: installing CPython 3.13 for Windows with NumPy, SciPy and pytest"
  work="$cache/cpython-work"
  rm -rf "$cache/cpython" "$work"
  mkdir -p "$work/wheels"
  mvn -q dependency:copy -Dartifact="$CPYTHON_ARTIFACT" -DoutputDirectory="$work" >"$work/mvn.log" 2>&1 ||
    { cat "$work/mvn.log" >&2; echo "windows-deps: fetching $CPYTHON_ARTIFACT failed" >&2; exit 1; }
  "$linux_python" - "$work"/cpython-*.jar "$cache/cpython" <<'PY'
import pathlib, shutil, sys, zipfile
jar, tree = sys.argv[1], pathlib.Path(sys.argv[2])
inside = "org/bytedeco/cpython/windows-x86_64/"
with zipfile.ZipFile(jar) as z:
    for info in z.infolist():
        if info.filename.startswith(inside) and not info.is_dir():
            target = tree / info.filename[len(inside):]
            target.parent.mkdir(parents=True, exist_ok=True)
            with z.open(info) as src, open(target, "wb") as dst:
                shutil.copyfileobj(src, dst)
(tree / "jnipython.dll").unlink(missing_ok=True)  # the Java binding
PY
  "$linux_python" -m pip download -q --disable-pip-version-check --no-deps -d "$work/wheels" \
      --platform win_amd64 --python-version 3.13 --only-binary=:all: "${CPYTHON_WHEELS[@]}"
  export WINEPREFIX="$work/wine-prefix" WINEDEBUG=-all WINEARCH=win64 WINEDLLOVERRIDES="mscoree,mshtml="
  unset DISPLAY WAYLAND_DISPLAY
  /usr/lib/wine/wine64 wineboot -i </dev/null >/dev/null 2>&1
  PYTHONPATH="Z:$root/testsupport/wine_python" /usr/lib/wine/wine64 "$cache/cpython/python.exe" \
      -m pip install -q --disable-pip-version-check --no-warn-script-location --no-index \
      --find-links "Z:$work/wheels" "${CPYTHON_WHEELS[@]}" </dev/null 2>&1 | cat
  /usr/lib/wine/wineserver -k || true
  rm -f "$cache/cpython/lib/site-packages/"*.whl  # a copy pip under Wine can leave behind
  [ -f "$cache/cpython/lib/site-packages/numpy/__init__.py" ] ||
    { echo "windows-deps: pip under Wine did not install the wheels" >&2; exit 1; }
  rm -rf "$work"
  echo "$recipe" >"$cache/cpython/.built"
fi
