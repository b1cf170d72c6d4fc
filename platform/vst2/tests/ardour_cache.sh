#!/usr/bin/env bash
# Unpacks Ardour's headless tools (plug-in scanner, Lua session runner, dummy
# audio backend) and the shared libraries they need into a cache folder, without
# a system-wide install. Runs once: later calls find the stamp and return.
#
#   platform/vst2/tests/ardour_cache.sh [CACHE]        (default: build/ardour-cache)
#
# Afterwards CACHE/env.sh sets the environment both tools need; source it and
# set LXVST_PATH and HOME before running them.
set -euo pipefail
repo=$(cd "$(dirname "$0")/../../.." && pwd)
cache=${1:-$repo/build/ardour-cache}
mkdir -p "$cache"
cache=$(cd "$cache" && pwd)

# Ardour itself and the libraries the two tools load that a build machine
# usually lacks. Anything else missing is taken from apt's own plan below.
packages=(
  ardour ardour-data
  libglibmm-2.4-1v5 libsigc++-2.0-0v5
  liblilv-0-0 libserd-0-0 libsord-0-0 libsratom-0-0 libsuil-0-0
  liblo7 liblrdf0 libraptor2-0 libyajl2 libltc11 librubberband2 libsamplerate0
  libsndfile1 libflac12 libogg0 libvorbis0a libvorbisenc2 libopus0 libmpg123-0 libmp3lame0
  libtag1v5 libtag1v5-vanilla libvamp-hostsdk3v5
  libfluidsynth3 libinstpatch-1.0-2 libjack-jackd2-0 libpulse0 libasyncns0
  libsdl2-2.0-0 libdecor-0-0 libwayland-cursor0 libwayland-egl1
)

stamp=$cache/.complete
want="${packages[*]}"
exec 9>"$cache/.lock"
flock 9
if [ -f "$stamp" ] && [ "$(cat "$stamp")" = "$want" ]; then
  exit 0
fi
rm -rf "$cache/root" "$cache/debs" "$stamp"
mkdir -p "$cache/debs" "$cache/root"

download() {
  (cd "$cache/debs" && apt-get download -qq "$@" >/dev/null 2>&1)
}

fetch() {
  if ! download "$@"; then
    SUDO=""; [ "$(id -u)" -eq 0 ] || SUDO=sudo
    $SUDO apt-get update -qq
    (cd "$cache/debs" && apt-get download -qq "$@" >/dev/null)
  fi
}

unpack() {
  local f
  for f in "$cache"/debs/*.deb; do dpkg-deb -x "$f" "$cache/root"; done
}

root=$cache/root
libpath=$root/usr/lib/ardour7:$root/usr/lib/x86_64-linux-gnu:$root/usr/lib/x86_64-linux-gnu/pulseaudio

missing_libs() {
  local f
  for f in "$root"/usr/lib/ardour7/luasession "$root"/usr/lib/ardour7/ardour-vst-scanner \
           "$root"/usr/lib/ardour7/backends/libdummy_audiobackend.so "$root"/usr/lib/ardour7/panners/*.so; do
    LD_LIBRARY_PATH=$libpath ldd "$f" | grep 'not found' || true
  done | sort -u
}

echo "ardour-cache: unpacking Ardour's headless tools into $cache"
fetch "${packages[@]}"
unpack
if [ -n "$(missing_libs)" ]; then
  # This machine lacks more than the list covers: take every package that an
  # install of ardour would add here.
  mapfile -t extra < <(apt-get install --simulate --no-install-recommends ardour 2>/dev/null |
                       awk '/^Inst /{print $2}')
  [ ${#extra[@]} -eq 0 ] || fetch "${extra[@]}"
  unpack
fi
left=$(missing_libs)
if [ -n "$left" ]; then
  echo "ardour-cache: libraries still missing:" >&2
  echo "$left" >&2
  exit 1
fi

cat >"$cache/env.sh" <<EOF
# Environment for Ardour's headless tools unpacked here.
export ARDOUR_ROOT='$root/usr/lib/ardour7'
export LD_LIBRARY_PATH='$libpath'
export ARDOUR_DATA_PATH='$root/usr/share/ardour7'
export ARDOUR_CONFIG_PATH='$root/etc/ardour7'
export ARDOUR_DLL_PATH='$root/usr/lib/ardour7'
EOF
rm -rf "$cache/debs"
echo "$want" >"$stamp"
