"""What the data set's fuzz targets share: a scratch data set folder that the module
reads (ASSETS), small archives written with NumPy's own writer, the committed
manifest, and the errors that the module passes on or raises for a refused data set."""
import hashlib
import io
import pathlib
import sys
import traceback

import atheris

# Coverage of the Python code the reader runs: the JSON parser, the zip reader, NumPy's
# archive and array format readers.
with atheris.instrument_imports(include=["json", "zipfile", "numpy.lib"]):
    import json
    import zipfile
    import json.decoder
    import json.scanner
    import numpy as np

# The JSON parser's Python scanner instead of its C one (the same results), so that its
# branches guide the fuzzer; the module's json.loads uses the default decoder.
json.scanner.make_scanner = json.scanner.py_make_scanner
json.decoder.scanstring = json.decoder.py_scanstring
json._default_decoder = json.JSONDecoder()

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parents[5] / "testsupport"))
import atheris_target  # noqa: E402  (puts the build tree on the path)


import corvane.listener_space as ls  # noqa: E402

DATA = pathlib.Path(__file__).resolve().parents[3] / "assets" / "spatial" / "personal"
BINS = 257

# A refused data set raises one of these: the module's ValueErrors, the file, JSON and
# NumPy errors it passes on unchanged, the missing key of a manifest entry, the hull's.
# The module's own refusals: its three texts, and the missing key or wrong type of a
# manifest's value (Python's lookups and conversions inside the module).
TEXTS = {"Listener space data is incomplete.", "Listener space data failed its integrity check.",
         "Unknown listener space filter."}


def refused(error, frames=1):
    """Whether `error`, caught `frames` calls deep in the target, is a refusal: one of the
    module's own, or whatever the JSON parser, pathlib, NumPy, its zip reader or the hull
    raise, which the module passes on unchanged. Never a MemoryError, a RecursionError
    (the JSON parser's own is told apart by the caller) or a SystemError."""
    if isinstance(error, (MemoryError, RecursionError, SystemError, atheris_target.Broken)):
        return False
    if len(traceback.extract_tb(error.__traceback__)) > frames:
        return isinstance(error, Exception)  # raised in Python code the module called
    if isinstance(error, ValueError):
        return str(error) in TEXTS
    return isinstance(error, (KeyError, TypeError))


def committed_manifest():
    return json.loads((DATA / "manifest.json").read_text())


def archive(angles, logmag=None, delays=None, compressed=True, **extra):
    angles = np.asarray(angles, float)
    n = len(angles)
    members = {"angles": angles,
               "logmag": np.zeros((n, 2, BINS), np.float16) if logmag is None else logmag,
               "delays": np.zeros((n, 2)) if delays is None else delays, **extra}
    buffer = io.BytesIO()
    (np.savez_compressed if compressed else np.savez)(buffer, **members)
    return buffer.getvalue()


def committed_angles():
    with np.load(DATA / "D1.npz") as z:
        return z["angles"]


def seed_archives():
    angles = committed_angles()
    octahedron = [[0, 0], [90, 0], [180, 0], [270, 0], [0, 90], [0, -90]]
    return [archive(angles), archive(angles[::3]), archive(octahedron, compressed=False),
            archive(octahedron, delays=np.full((6, 2), 0.25), logmag=np.ones((6, 2, BINS), np.float32))]


def digest(data):
    return hashlib.sha256(data).hexdigest()


class Folder:
    """The scratch data set that the module reads."""

    def __init__(self, stem):
        self.path = atheris_target.scratch(stem)
        ls.ASSETS = self.path

    def write(self, name, data):
        (self.path / name).write_bytes(data)

    def fresh(self):
        ls.manifest.cache_clear()
        ls.measured.cache_clear()


def check_measured(result):
    """What measured promises of an accepted archive."""
    expect = atheris_target.expect
    expect(isinstance(result, tuple) and len(result) == 5, "five results")
    logs, delays, triangles, inverse, equations = result
    n = logs.shape[0]
    expect(logs.shape == (n, 2, BINS) and delays.shape == (n, 2), "per-direction shapes")
    expect(np.isfinite(logs).all() and np.isfinite(delays).all(), "finite values")
    t = np.asarray(triangles)
    expect(t.ndim == 2 and t.shape[1] == 3 and (t >= 0).all() and (t < n).all(), "faces over the directions")
    expect(inverse.shape == (len(t), 3, 3) and equations.shape == (len(t), 4), "one inverse and plane per face")
