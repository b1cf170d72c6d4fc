#!/usr/bin/env bash
# Builds what the Windows tree needs beside the toolchain, once, into a cache folder:
#   googletest/  GoogleTest from the system's sources, built for Windows
#   ffmpeg/bin/  avutil-57.dll and swresample-4.dll cross-built from Debian's source package
# Each part is skipped when its stamp holds this script's digest (a changed recipe builds
# both again).
#   windows-deps.sh CACHE_DIR TOOLCHAIN_FILE
set -euo pipefail
cache=$(realpath -m "$1")
toolchain=$(realpath "$2")
jobs=$(nproc)
recipe=$(sha256sum "$(realpath "$0")" | cut -d' ' -f1)
mkdir -p "$cache"
built() { [ "$(cat "$1/.built" 2>/dev/null)" = "$recipe" ]; }

# GoogleTest builds beside FFmpeg, whose configure runs one check at a time.
gtest_pid=
if ! built "$cache/googletest"; then
  echo "windows-deps: building GoogleTest for Windows"
  (
    rm -rf "$cache/googletest" "$cache/googletest-build"
    cmake -S /usr/src/googletest -B "$cache/googletest-build" -G Ninja \
          -DCMAKE_TOOLCHAIN_FILE="$toolchain" -DCMAKE_BUILD_TYPE=Release \
          -DCMAKE_INSTALL_PREFIX="$cache/googletest" -DBUILD_GMOCK=OFF >/dev/null
    cmake --build "$cache/googletest-build" -j "$jobs" >/dev/null
    cmake --install "$cache/googletest-build" >/dev/null
    rm -rf "$cache/googletest-build"
    echo "$recipe" >"$cache/googletest/.built"
  ) &
  gtest_pid=$!
  trap '[ -z "$gtest_pid" ] || kill "$gtest_pid" 2>/dev/null || true' EXIT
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
if [ -n "$gtest_pid" ]; then
  status=0
  wait "$gtest_pid" || status=$?
  gtest_pid=
  [ "$status" -eq 0 ] || { echo "windows-deps: the GoogleTest build failed" >&2; exit 1; }
fi
