"""The calls of the modules' cross-build check, made by whichever interpreter runs this (the
Linux one against build/, the Windows one under Wine against build-windows/); writes their
results as JSON, floats as exact hexadecimal text. module_cross_check.py compares.

    cross_build_calls.py PACKAGES_DIR OUTPUT.json
"""
import hashlib
import json
import os
import pathlib
import shutil
import sys
import tempfile

os.environ.setdefault("OPENBLAS_NUM_THREADS", "1")
HERE = pathlib.Path(__file__).resolve().parent
sys.path[:0] = [sys.argv[1], str(HERE.parent / "learner" / "tests"),
                str(HERE.parent / "learner" / "tests" / "standins"),
                str(HERE.parent / "listener_space" / "tests" / "standins")]

import numpy as np  # noqa: E402

import corvane.learner as learner  # noqa: E402
import corvane.listener_space as ls  # noqa: E402
from pass_listener import Listener  # noqa: E402


def floats(values):
    return [float(v).hex() for v in np.asarray(values, dtype=np.float64).ravel()]


def learner_run(seed):
    """A whole scripted run of the passes: each question's id, phase and candidate ids in
    order, the winners, and the fitted weights after every answer."""
    listener = Listener()
    state = learner.new_state(seed=seed)
    questions, weights = [], []
    for _ in range(100):
        q = listener.turn(state)
        questions.append([q["id"], q["phase"], [c["id"] for c in q["candidates"]], q["heard"],
                          state["events"][-1].get("winner")])
        model = state.get("model") or learner.fit(state)
        weights.append(floats(model["weights"]))
        if learner.progress(state)["complete"] and learner.advance(state) == "finished":
            break
    return {"questions": questions, "weights": weights,
            "final": floats(learner.fit(state)["weights"])}


PROFILES = [
    {"schema": 1, "reuse_scope": "all_headphone_outputs", "candidate": {"id": "D1"}},
    {"schema": 1, "reuse_scope": "all_headphone_outputs", "candidate": {"id": "D2"},
     "render_candidate": {"id": "H14", "itd": 0.95, "spectral": 1.02}, "mode": "music",
     "room": {"ambience": 0.7}},
    {"schema": 1, "reuse_scope": "all_headphone_outputs", "candidate": {"id": "H7", "itd": 1.1},
     "mode": "cinema", "room": {"size": 0.9, "warmth": 0.1}},
]
ROUTES = [({"device": {"id": "e1"}, "rate": 48000}, ["FL", "FR", "FC", "LFE", "SL", "SR"], 0),
          ({"device": {"id": "e2"}, "rate": 44100}, ["FL", "FR"], -6),
          ({"device": {"id": "e3"}, "rate": 96000}, ["FC", "BL", "BR"], 3.5)]
HEADS = [({"id": "D1"}, 0, 0, 48000), ({"id": "H4", "itd": 1.1}, 25, -5, 44100),
         ({"id": "H13", "spectral": 0.95}, -120, 40, 96000), ({"id": "H20"}, 400, 89, 88200)]
ROOMS = [({"id": "H9", "itd": 1.1}, -70, 20, 44100, {"size": 0.8}),
         ({"id": "D2"}, 30, 10, 48000, {"size": 0.9, "ambience": 0.6, "warmth": 0.1})]


def listener_space_calls():
    out = {"hrir": [floats(ls.hrir(*args)) for args in HEADS],
           "source_ir": [floats(ls.source_ir(*args)) for args in ROOMS], "kernels": []}
    for profile in PROFILES:
        for route, labels, routing_db in ROUTES:
            filters, latency, metadata = ls.kernels({"personal": profile}, route, labels, routing_db)
            out["kernels"].append({"shape": list(filters.shape), "latency": latency,
                                   "metadata": metadata, "taps": floats(filters)})
    return out


def integrity():
    """Per subject: the digests of the arrays as read, the hull's faces (as sets) and the
    check's verdict on the data set and on a copy with one byte changed."""
    ls.manifest.cache_clear()
    ls.measured.cache_clear()
    subjects = {}
    for entry in ls.manifest()["subjects"]:
        logs, delays, triangles, inverse, equations = ls.measured(entry["id"])
        subjects[entry["id"]] = {
            "logs": hashlib.sha256(np.ascontiguousarray(logs).tobytes()).hexdigest(),
            "delays": hashlib.sha256(np.ascontiguousarray(delays).tobytes()).hexdigest(),
            "faces": sorted(sorted(int(v) for v in t) for t in np.asarray(triangles)),
            "inverse": len(inverse), "equations": len(equations)}
    original = ls.ASSETS
    with tempfile.TemporaryDirectory() as folder:
        copy = pathlib.Path(folder) / "personal"
        shutil.copytree(original, copy)
        data = bytearray((copy / "H5.npz").read_bytes())
        data[len(data) // 2] ^= 0x01
        (copy / "H5.npz").write_bytes(bytes(data))
        ls.ASSETS = copy
        ls.manifest.cache_clear()
        ls.measured.cache_clear()
        try:
            ls.measured("H4")
            verdicts = ["H4 loads"]
            ls.measured("H5")
            verdicts.append("H5 loads")
        except ValueError as error:
            verdicts.append(str(error))
        finally:
            ls.ASSETS = original
            ls.manifest.cache_clear()
            ls.measured.cache_clear()
    return {"subjects": subjects, "changed_byte": verdicts}


def main():
    result = {"learner": [learner_run(seed) for seed in (7, 2024)],
              "listener_space": listener_space_calls(), "integrity": integrity()}
    pathlib.Path(sys.argv[2]).write_text(json.dumps(result), encoding="utf-8")


if __name__ == "__main__":
    main()
