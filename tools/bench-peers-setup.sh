#!/usr/bin/env bash
# Installs the peers of `make bench BENCH=peers` once: BruteFIR and ALSA's development files
# (which CamillaDSP's build links) from Debian, and CamillaDSP, pinned, built with cargo into
# build/peers/ and never built again while its program is there. Prints that program's path.
set -euo pipefail
cd "$(dirname "$0")/.."

CAMILLADSP_VERSION=5.0.0-beta.1
SUDO=""; [ "$(id -u)" -eq 0 ] || SUDO=sudo

missing=()
for p in brutefir libasound2-dev pkg-config; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
  echo "bench peers: installing ${missing[*]}" >&2
  $SUDO apt-get update -qq >&2
  DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq --no-install-recommends \
    "${missing[@]}" >/dev/null
fi

root=build/peers/camilladsp-$CAMILLADSP_VERSION
if [ ! -x "$root/bin/camilladsp" ]; then
  cargo=$(command -v cargo || echo "${HOME:-/root}/.cargo/bin/cargo")
  [ -x "$cargo" ] || { echo "bench peers: cargo not found" >&2; exit 1; }
  echo "bench peers: building CamillaDSP $CAMILLADSP_VERSION (once)" >&2
  mkdir -p build/peers
  "$cargo" install "camilladsp@$CAMILLADSP_VERSION" --locked --quiet --root "$root" \
    --target-dir build/peers/cargo-target -j "${CARGO_JOBS:-2}" >&2
  rm -rf build/peers/cargo-target
fi
echo "$root/bin/camilladsp"
