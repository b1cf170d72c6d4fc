#!/usr/bin/env bash
# Installs what the build and the tests need: Debian packages and a CPython 3.13
# virtual environment with pinned packages. Does nothing that is already done.
set -euo pipefail
cd "$(dirname "$0")/.."

SUDO=""; [ "$(id -u)" -eq 0 ] || SUDO=sudo

# The Windows tree cross-builds FFmpeg from Debian's source package: a deb-src entry for
# each archive of the system's deb822 sources, made once.
src_list=/etc/apt/sources.list.d/corvane-deb-src.sources
need_update=0
if [ ! -f "$src_list" ] && [ -f /etc/apt/sources.list.d/debian.sources ] &&
   ! grep -rqs '^Types:.*deb-src' /etc/apt/sources.list.d/ /etc/apt/sources.list; then
  echo "setup: adding deb-src entries for Debian's source packages"
  sed 's/^Types:.*/Types: deb-src/' /etc/apt/sources.list.d/debian.sources | $SUDO tee "$src_list" >/dev/null
  need_update=1
fi

mapfile -t wanted < <(grep -v -E '^\s*(#|$)' tools/apt-packages.txt)
missing=()
for p in "${wanted[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ] || [ "$need_update" -eq 1 ]; then
  $SUDO apt-get update -qq
fi
if [ ${#missing[@]} -gt 0 ]; then
  echo "setup: installing ${missing[*]}"
  DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
fi

find_python() {
  local c
  for c in "${PYTHON313:-}" python3.13 \
           "$(pyenv root 2>/dev/null)"/versions/3.13*/bin/python3.13 \
           "${HOME:-$(getent passwd "$(id -u)" | cut -d: -f6)}"/.pyenv/versions/3.13*/bin/python3.13; do
    [ -n "$c" ] || continue
    if command -v "$c" >/dev/null 2>&1 && "$c" -c 'import sys; assert sys.version_info[:2] == (3, 13)' 2>/dev/null; then
      command -v "$c"; return 0
    fi
  done
  return 1
}

stamp=.venv/.requirements
if [ ! -x .venv/bin/python ] || ! cmp -s requirements.txt "$stamp"; then
  py=$(find_python) || { echo "setup: CPython 3.13 not found (set PYTHON313)" >&2; exit 1; }
  echo "setup: creating .venv with $($py --version)"
  rm -rf .venv
  "$py" -m venv .venv
  .venv/bin/python -m pip install -q --disable-pip-version-check -r requirements.txt
  cp requirements.txt "$stamp"
fi

# The wheels that the modules' wheel tests install into a fresh environment without the package
# index (tools/wheel_test.py): the versions in .venv of what the modules and their suites import.
house=.venv/wheelhouse
if ! cmp -s requirements.txt "$house/.requirements"; then
  echo "setup: fetching the wheel tests' packages into $house"
  rm -rf "$house"
  mapfile -t pins < <(.venv/bin/python -m pip freeze | grep -i -E \
    '^(numpy|scipy|pytest|pytest[-_]xdist|execnet|iniconfig|packaging|pluggy|pygments|atheris|mypy|mypy[-_]extensions|typing[-_]extensions|pathspec|librt|ast[-_]serialize)==')
  [ ${#pins[@]} -eq 16 ] || { echo "setup: .venv lacks a package of the wheel tests (${pins[*]})" >&2; exit 1; }
  .venv/bin/python -m pip download -q --disable-pip-version-check --no-deps --only-binary=:all: \
      -d "$house" "${pins[@]}"
  cp requirements.txt "$house/.requirements"
fi
