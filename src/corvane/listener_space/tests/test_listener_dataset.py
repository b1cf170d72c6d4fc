"""The data set: manifest, integrity check, triangulated subjects and the generator."""
import hashlib
import importlib.util
import io
import json
import os
import pathlib
import subprocess
import sys
import textwrap
import threading
import time

import numpy as np
import pytest
from scipy.spatial import QhullError

import corvane.listener_space as ls
from listener_support import DATA, PACKAGES, SRC

INCOMPLETE = "Listener space data is incomplete."
INTEGRITY = "Listener space data failed its integrity check."
UNKNOWN = "Unknown listener space filter."
SUBJECTS = ["D1", "D2"] + [f"H{i}" for i in range(3, 21)]


def load_manifest(folder):
    return json.loads((folder / "manifest.json").read_text())


def save_manifest(folder, manifest):
    (folder / "manifest.json").write_text(json.dumps(manifest))


def archive_members(folder, subject):
    with np.load(folder / f"{subject}.npz") as z:
        return {name: z[name] for name in z.files}


def replace_archive(folder, subject, content):
    """Writes `content` (bytes, or a dict of members) as the subject's archive
    and gives the manifest its correct digest."""
    if isinstance(content, dict):
        buffer = io.BytesIO()
        np.savez(buffer, **content)
        content = buffer.getvalue()
    (folder / f"{subject}.npz").write_bytes(content)
    manifest = load_manifest(folder)
    for entry in manifest["subjects"]:
        if entry["id"] == subject:
            entry["sha256"] = hashlib.sha256(content).hexdigest()
    save_manifest(folder, manifest)


def edit_manifest(change):
    def mutate(folder):
        manifest = load_manifest(folder)
        change(manifest, folder)
        save_manifest(folder, manifest)
    return mutate


def edit_d1(change):
    def mutate(folder):
        members = archive_members(folder, "D1")
        change(members)
        replace_archive(folder, "D1", members)
    return mutate


def d1_entry(manifest):
    return next(e for e in manifest["subjects"] if e["id"] == "D1")


def ring_directions(elevations):
    return np.array([(az, el) for el in elevations for az in range(-180, 180, 45)], dtype=np.float64)


def with_directions(angles):
    def change(members):
        n = len(angles)
        members.update(angles=angles, logmag=np.zeros((n, 2, 257)), delays=np.full((n, 2), 48.0))
    return edit_d1(change)


# (case, mutation of a copy of the data set, call, error, message)
FAILURES = [
    ("missing manifest", lambda f: (f / "manifest.json").unlink(), "manifest", FileNotFoundError, None),
    ("manifest not JSON", lambda f: (f / "manifest.json").write_text("{"), "manifest", json.JSONDecodeError, None),
    ("schema 2", edit_manifest(lambda m, f: m.update(schema=2)), "manifest", ValueError, INCOMPLETE),
    ("no schema", edit_manifest(lambda m, f: m.pop("schema")), "manifest", ValueError, INCOMPLETE),
    ("not an object", lambda f: (f / "manifest.json").write_text("[1]"), "manifest", ValueError, INCOMPLETE),
    ("19 subjects", edit_manifest(lambda m, f: m["subjects"].pop()), "manifest", ValueError, INCOMPLETE),
    ("21 subjects", edit_manifest(lambda m, f: m["subjects"].append(m["subjects"][0])), "manifest",
     ValueError, INCOMPLETE),
    ("no subjects", edit_manifest(lambda m, f: m.pop("subjects")), "manifest", KeyError, None),
    ("unknown subject", edit_manifest(lambda m, f: d1_entry(m).update(id="D0")), "measured", ValueError, UNKNOWN),
    ("digest in uppercase", edit_manifest(lambda m, f: d1_entry(m).update(sha256=d1_entry(m)["sha256"].upper())),
     "measured", ValueError, INTEGRITY),
    ("digest of another archive", edit_manifest(lambda m, f: d1_entry(m).update(sha256=m["subjects"][1]["sha256"])),
     "measured", ValueError, INTEGRITY),
    ("entry without id before the match", edit_manifest(lambda m, f: m.update(subjects=[{"file": "x"}] + m["subjects"][:-1])),
     "measured", KeyError, None),
    ("match without digest", edit_manifest(lambda m, f: d1_entry(m).pop("sha256")), "measured", KeyError, None),
    ("absolute file name", edit_manifest(lambda m, f: d1_entry(m).update(file=str(f / "D1.npz"))),
     "measured", ValueError, INTEGRITY),
    ("file name leaving the folder", edit_manifest(lambda m, f: d1_entry(m).update(file="../personal/D1.npz")),
     "measured", ValueError, INTEGRITY),
    ("missing archive", lambda f: (f / "D1.npz").unlink(), "measured", FileNotFoundError, None),
    ("not an archive", lambda f: replace_archive(f, "D1", b"not a zip file at all"), "measured", ValueError, None),
    ("missing member", edit_d1(lambda z: z.pop("delays")), "measured", KeyError, None),
    ("pickled array", edit_d1(lambda z: z.update(angles=z["angles"].astype(object))), "measured",
     ValueError, "Object arrays cannot be loaded when allow_pickle=False"),
    ("text array", edit_d1(lambda z: z.update(angles=z["angles"].astype(str))), "measured", ValueError, INTEGRITY),
    ("angles with three columns", edit_d1(lambda z: z.update(angles=np.zeros((len(z["angles"]), 3)))),
     "measured", ValueError, INTEGRITY),
    ("256 bins", edit_d1(lambda z: z.update(logmag=z["logmag"][:, :, :256])), "measured", ValueError, INTEGRITY),
    ("three ears", edit_d1(lambda z: z.update(logmag=np.concatenate([z["logmag"], z["logmag"][:, :1]], axis=1))),
     "measured", ValueError, INTEGRITY),
    ("one delay row short", edit_d1(lambda z: z.update(delays=z["delays"][:-1])), "measured", ValueError, INTEGRITY),
    ("delays flat", edit_d1(lambda z: z.update(delays=z["delays"].ravel())), "measured", ValueError, INTEGRITY),
    ("NaN magnitude", edit_d1(lambda z: z["logmag"].__setitem__((3, 1, 40), np.nan)), "measured",
     ValueError, INTEGRITY),
    ("infinite delay", edit_d1(lambda z: z["delays"].__setitem__((0, 0), np.inf)), "measured", ValueError, INTEGRITY),
    ("coplanar directions", with_directions(ring_directions([0.0])), "measured", QhullError, None),
    ("face plane through the centre", with_directions(np.vstack([ring_directions([0.0, 45.0]), [[0.0, 90.0]]])),
     "measured", np.linalg.LinAlgError, None),
]


@pytest.mark.parametrize("case, mutate, call, error, message", FAILURES, ids=[c[0] for c in FAILURES])
def test_data_set_failures(case, mutate, call, error, message, data_copy):
    mutate(data_copy)
    function = ls.manifest if call == "manifest" else lambda: ls.measured("D1")
    with pytest.raises(error) as caught:
        function()
    if message is not None:
        assert str(caught.value) == message
    # Nothing failed is kept: the restored data set is read by the next call.
    assert ls.measured.cache_info().currsize == 0
    for name in [p.name for p in DATA.iterdir()]:
        (data_copy / name).write_bytes((DATA / name).read_bytes())
    ls.manifest.cache_clear()
    assert ls.measured("D1")[0].shape[1:] == (2, 257)


@pytest.mark.skipif(sys.platform != "win32", reason="names that only Windows reads as leaving the folder")
@pytest.mark.parametrize("name", ["..\\personal\\D1.npz", "sub\\..\\..\\personal\\D1.npz", "\\D1.npz",
                                  "C:D1.npz", "D1.npz:stream"])
def test_windows_file_names_that_leave_the_folder_fail_the_integrity_check(name, data_copy):
    edit_manifest(lambda m, f: d1_entry(m).update(file=name))(data_copy)
    with pytest.raises(ValueError, match=f"^{INTEGRITY}$"):
        ls.measured("D1")


def test_accepted_variations(data_copy):
    manifest = load_manifest(data_copy)
    manifest["schema"] = 1.0
    manifest["note"] = {"kept": True}
    (data_copy / "sub").mkdir()
    d1_entry(manifest)["file"] = "./sub/../D1.npz"
    h7 = next(e for e in manifest["subjects"] if e["id"] == "H7")
    manifest["subjects"].insert(0, dict(h7, id="D2"))        # the first D2 entry names H7's archive
    manifest["subjects"].pop()
    save_manifest(data_copy, manifest)
    members = archive_members(data_copy, "H9")
    replace_archive(data_copy, "H9", {"angles": members["angles"].astype(np.int16),
                                      "logmag": members["logmag"], "delays": members["delays"].astype(np.float32)})

    assert ls.manifest()["note"] == {"kept": True}
    assert ls.measured("D1")[0].shape[1:] == (2, 257)
    np.testing.assert_array_equal(ls.measured("D2")[0], archive_members(DATA, "H7")["logmag"])
    logs, delays, *_ = ls.measured("H9")
    assert logs.dtype == delays.dtype == np.float64


def release_a_blocked_reader(fifo, after):
    """Opens the FIFO for writing `after` seconds from now, which ends a read
    that is blocked on it; the returned event tells whether one was."""
    released = threading.Event()

    def run():
        time.sleep(after)
        try:
            fd = os.open(fifo, os.O_WRONLY | os.O_NONBLOCK)   # fails when nobody reads it
        except OSError:
            return
        released.set()
        os.close(fd)
    threading.Thread(target=run, daemon=True).start()
    return released


@pytest.mark.parametrize("kind", ["fifo", "directory"])
def test_archive_that_is_not_a_regular_file_fails_the_integrity_check(kind, data_copy):
    archive = data_copy / "D1.npz"
    archive.unlink()
    released = None
    if kind == "fifo":
        os.mkfifo(archive)
        released = release_a_blocked_reader(archive, after=2.0)
    else:
        archive.mkdir()
    with pytest.raises(ValueError, match=f"^{INTEGRITY}$"):
        ls.measured("D1")
    if released is not None:
        time.sleep(2.5)
        assert not released.is_set(), "measured() waited on the FIFO"
    # A link to a regular archive is followed.
    if kind == "fifo":
        archive.unlink()
    else:
        archive.rmdir()
    archive.symlink_to(DATA / "D1.npz")
    assert ls.measured("D1")[0].shape[1:] == (2, 257)


def measured_in_a_child(assets):
    """`measured("D1")` over the data set in `assets`, in a fresh interpreter that a
    read that blocks or never ends cannot hold up: the error it raised as
    "Type: message", or "returned"."""
    code = textwrap.dedent("""
        import pathlib, resource, sys
        resource.setrlimit(resource.RLIMIT_AS, (2 << 30, 2 << 30))   # an endless read fails soon
        import corvane.listener_space as ls
        ls.ASSETS = pathlib.Path(sys.argv[1])
        try:
            ls.measured("D1")
            print("returned")
        except Exception as e:
            print(f"{type(e).__name__}: {e}")
    """)
    done = subprocess.run([sys.executable, "-c", code, str(assets)], capture_output=True, text=True,
                          env={"PYTHONPATH": str(PACKAGES), "PATH": "/usr/bin:/bin",
                               "OPENBLAS_NUM_THREADS": "1"},
                          timeout=30)
    assert done.returncode == 0, done.stderr
    return done.stdout.strip()


@pytest.mark.parametrize("kind", ["fifo", "link to /dev/zero", "directory"])
def test_manifest_that_is_not_a_regular_file_fails_the_integrity_check(kind, data_copy):
    manifest = data_copy / "manifest.json"
    manifest.unlink()
    if kind == "fifo":
        os.mkfifo(manifest)              # nobody ever opens its other end
    elif kind == "directory":
        manifest.mkdir()
    else:
        manifest.symlink_to("/dev/zero")
    assert measured_in_a_child(data_copy) == f"ValueError: {INTEGRITY}"
    # manifest() itself refuses it and keeps nothing: the restored one below is read.
    with pytest.raises(ValueError, match=f"^{INTEGRITY}$"):
        ls.manifest()
    # A link to a regular manifest is followed.
    if kind == "directory":
        manifest.rmdir()
    else:
        manifest.unlink()
    manifest.symlink_to(DATA / "manifest.json")
    assert measured_in_a_child(data_copy) == "returned"
    assert len(ls.manifest()["subjects"]) == 20


class SwappingPath(type(DATA)):
    """Replaces an archive with another right after its bytes have been read."""

    def read_bytes(self):
        data = super().read_bytes()
        if self.suffix == ".npz":
            self.write_bytes(type(DATA)(self.parent, "H11.npz").read_bytes())
        return data


def test_the_hashed_bytes_are_the_parsed_bytes(data_copy, monkeypatch):
    monkeypatch.setattr(ls, "ASSETS", SwappingPath(data_copy))
    np.testing.assert_array_equal(ls.measured("H4")[0], archive_members(DATA, "H4")["logmag"])


def test_manifest_is_read_once(data_copy):
    first = ls.manifest()
    (data_copy / "manifest.json").unlink()
    assert ls.manifest() is first
    assert [e["id"] for e in first["subjects"]] == SUBJECTS


@pytest.mark.parametrize("subject", SUBJECTS)
def test_every_subject_triangulates_around_the_centre(subject):
    logs, delays, triangles, inverse, equations = result = ls.measured(subject)
    assert ls.measured(subject) is result
    members = archive_members(DATA, subject)
    np.testing.assert_array_equal(logs, members["logmag"])
    np.testing.assert_array_equal(delays, members["delays"])
    assert logs.dtype == delays.dtype == inverse.dtype == np.float64
    assert np.issubdtype(triangles.dtype, np.integer) and triangles.shape[1] == 3
    assert sorted(set(triangles.ravel())) == list(range(len(logs)))     # every direction is a vertex
    points = np.stack([ls.vector(*row) for row in members["angles"]])
    columns = np.transpose(points[triangles], (0, 2, 1))
    np.testing.assert_allclose(inverse @ columns, np.broadcast_to(np.eye(3), inverse.shape), atol=1e-12)
    assert equations.shape == (len(triangles), 4) and np.all(equations[:, 3] < -0.5)
    # Every synthesised delay keeps its whole part within 0..96 samples.
    for itd in (0.85, 1.15):
        scaled = 48.0 + (delays - 48.0) * itd
        assert scaled.min() >= 0.0 and scaled.max() < 97.0


def load_generator():
    module_spec = importlib.util.spec_from_file_location("make_personal_dataset",
                                                  SRC.parent / "tools" / "make_personal_dataset.py")
    module = importlib.util.module_from_spec(module_spec)
    module_spec.loader.exec_module(module)
    return module


def test_generator_reproduces_the_committed_data_set():
    generator = load_generator()
    committed = load_manifest(DATA)
    generated = json.loads(generator.generate()["manifest.json"])
    for entry in committed["subjects"] + generated["subjects"]:
        entry.pop("sha256")
    assert generated == committed
    assert committed["ear_order"] == ["left", "right"]
    for index, subject in enumerate(SUBJECTS):
        arrays, _ = generator.subject_arrays(index)
        members = archive_members(DATA, subject)
        for name in ("angles", "logmag", "delays"):
            assert arrays[name].dtype == members[name].dtype
            np.testing.assert_allclose(arrays[name], members[name], rtol=0, atol=1e-5)
        # The archive layout itself is byte for byte reproducible.
        assert generator.archive_bytes(members) == (DATA / f"{subject}.npz").read_bytes()
