#!/usr/bin/env bash
# Installs DawDreamer, a VST 2 host built on JUCE, for the Windows interpreter that
# tools/windows-deps.sh makes: its win_amd64 wheel, fetched by the Linux environment's pip,
# installed by the Windows interpreter's own pip under Wine into CACHE_DIR/dawdreamer (a
# folder of its own, put on the interpreter's path by the test that uses it), at the version
# that requirements.txt pins for Linux. Skipped when the folder's stamp holds this script's
# digest and that version.
#   windows-vst-host.sh CACHE_DIR [LINUX_PYTHON]
set -euo pipefail
cache=$(realpath -m "$1")
root=$(realpath "$(dirname "$0")/..")
linux_python=${2:-$root/.venv/bin/python}
WHEEL=$(grep -E '^dawdreamer==' "$root/requirements.txt") ||
  { echo "windows-vst-host: requirements.txt pins no dawdreamer version" >&2; exit 1; }
recipe="$(sha256sum "$(realpath "$0")" | cut -d' ' -f1) $WHEEL"
target="$cache/dawdreamer"
[ "$(cat "$target/.built" 2>/dev/null)" = "$recipe" ] && exit 0
[ -f "$cache/cpython/python.exe" ] || { echo "windows-vst-host: $cache/cpython is missing" >&2; exit 1; }

echo "windows-vst-host: installing $WHEEL for the Windows interpreter"
work="$cache/dawdreamer-work"
rm -rf "$target" "$work"
mkdir -p "$work/wheels"
"$linux_python" -m pip download -q --disable-pip-version-check --no-deps -d "$work/wheels" \
    --platform win_amd64 --python-version 3.13 --only-binary=:all: "$WHEEL"
export WINEPREFIX="$work/wine-prefix" WINEDEBUG=-all WINEARCH=win64 WINEDLLOVERRIDES="mscoree,mshtml="
unset DISPLAY WAYLAND_DISPLAY
/usr/lib/wine/wine64 wineboot -i </dev/null >/dev/null 2>&1
# pip under Wine 8 needs `_wmi` blocked (the test set-up's sitecustomize) and pipes for the
# standard handles.
PYTHONPATH="Z:$root/testsupport/wine_python" /usr/lib/wine/wine64 "$cache/cpython/python.exe" \
    -m pip install -q --disable-pip-version-check --no-warn-script-location --no-index --no-deps \
    --target "Z:$target" --find-links "Z:$work/wheels" "$WHEEL" </dev/null 2>&1 | cat
/usr/lib/wine/wineserver -k || true
[ -f "$target/dawdreamer/__init__.py" ] ||
  { echo "windows-vst-host: pip under Wine did not install $WHEEL" >&2; exit 1; }
rm -rf "$work"
echo "$recipe" >"$target/.built"
