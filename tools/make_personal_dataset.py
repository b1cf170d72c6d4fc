#!/usr/bin/env python3
"""Generates the personal head-response data set of corvane.listener_space.

Writes src/corvane/assets/spatial/personal/: manifest.json and one archive per
subject (D1, D2, H3 to H20). The responses come from an analytic model, not
from measurements:

- rigid-sphere head shadow (one-pole, one-zero spherical-head filter) and the
  Woodworth arrival delay of each ear, for a head of radius a;
- a pinna notch whose centre rises with elevation, shallower overhead, and a
  mild pinna shadow for sources behind;
- two concha resonances, the first stronger for low sources;
- a shoulder (torso) reflection for sources above the shoulders, as a low-passed
  comb whose spacing follows elevation;
- for H3 to H20, seeded individual variation of head size, ear placement, notch,
  resonances and torso, and a small smooth spectral ripple per ear.
D1 is the mean head with no variation; D2 a second, larger dummy head.

Run with the project's interpreter:  .venv/bin/python tools/make_personal_dataset.py
`--check` compares the committed files with a fresh generation instead.
"""

import argparse
import hashlib
import io
import json
import pathlib
import sys
import zipfile

import numpy as np
from scipy.spatial import ConvexHull

RATE = 48000.0
BINS = 257
NOMINAL_DELAY = 48.0          # samples at 48000 Hz for a source at the head centre
SPEED_OF_SOUND = 343.0        # m/s
SEED = 1729
SUBJECTS = ["D1", "D2"] + [f"H{i}" for i in range(3, 21)]
DEFAULT_FOLDER = pathlib.Path(__file__).resolve().parent.parent / "src/corvane/assets/spatial/personal"

# Measured directions: both poles and rings at -60, -30, 0, 30 and 60 degrees.
RINGS = [(-60.0, 6), (-30.0, 8), (0.0, 12), (30.0, 8), (60.0, 6)]


def direction_grid():
    rows = [(0.0, -90.0)]
    for elevation, count in RINGS:
        for k in range(count):
            azimuth = (360.0 * k / count + 180.0) % 360.0 - 180.0
            rows.append((azimuth, elevation))
    rows.append((0.0, 90.0))
    return np.array(rows, dtype=np.float64)


def unit_vectors(angles):
    a = np.radians(angles[:, 0])
    e = np.radians(angles[:, 1])
    return np.stack([np.cos(e) * np.cos(a), np.cos(e) * np.sin(a), np.sin(e)], axis=1)


MEAN_HEAD = {
    "head_radius": 0.0875,     # m
    "ear_back": 5.0,           # degrees the ears sit behind the interaural axis
    "ear_down": 4.0,           # degrees below the horizontal plane
    "notch_hz": 6200.0,        # pinna notch centre at elevation -40
    "notch_db": 14.0,
    "concha_hz": 4300.0,
    "concha_db": 6.0,
    "upper_hz": 12500.0,
    "upper_db": 3.0,
    "torso_ms": 1.0,           # shoulder reflection delay for a source overhead
    "torso_gain": 0.28,
}


def subject_parameters(index):
    if index == 0:
        return dict(MEAN_HEAD), None
    if index == 1:
        head = dict(MEAN_HEAD)
        head.update(head_radius=0.0925, ear_back=8.0, notch_hz=5800.0, notch_db=12.0,
                    concha_hz=4000.0, concha_db=7.0, torso_ms=1.1)
        return head, None
    rng = np.random.default_rng([SEED, index])
    head = dict(MEAN_HEAD)
    head["head_radius"] *= 1.0 + 0.06 * rng.uniform(-1.0, 1.0)
    head["ear_back"] += 4.0 * rng.uniform(-1.0, 1.0)
    head["ear_down"] += 3.0 * rng.uniform(-1.0, 1.0)
    head["notch_hz"] *= 1.0 + 0.10 * rng.uniform(-1.0, 1.0)
    head["notch_db"] += 3.0 * rng.uniform(-1.0, 1.0)
    head["concha_hz"] *= 1.0 + 0.07 * rng.uniform(-1.0, 1.0)
    head["concha_db"] += 1.5 * rng.uniform(-1.0, 1.0)
    head["upper_hz"] *= 1.0 + 0.08 * rng.uniform(-1.0, 1.0)
    head["torso_ms"] *= 1.0 + 0.12 * rng.uniform(-1.0, 1.0)
    head["torso_gain"] *= 1.0 + 0.25 * rng.uniform(-1.0, 1.0)
    ripple = {"amplitude_db": rng.uniform(0.3, 0.9, size=(2, 4)),
              "phase": rng.uniform(0.0, 2.0 * np.pi, size=(2, 4))}
    return head, ripple


def bell_db(f, centre_hz, gain_db, width_octaves):
    x = np.log2(np.maximum(f, 1.0) / centre_hz) / width_octaves
    return gain_db * np.exp(-0.5 * x * x)


def ear_response(head, ripple, ear, points, f):
    """dB magnitudes (N, BINS) and delays (N,) in samples for one ear (0 left, 1 right)."""
    side = 1.0 if ear == 0 else -1.0
    back = np.radians(head["ear_back"])
    down = np.radians(head["ear_down"])
    ear_axis = np.array([-np.sin(back) * np.cos(down), side * np.cos(back) * np.cos(down), -np.sin(down)])
    cos_theta = np.clip(points @ ear_axis, -1.0, 1.0)
    theta = np.arccos(cos_theta)                    # angle between source and ear
    elevation = np.degrees(np.arcsin(np.clip(points[:, 2], -1.0, 1.0)))
    behind = np.clip(-points[:, 0], 0.0, 1.0)

    a = head["head_radius"]
    # Spherical-head shadow: (1 + j alpha w / 2w0) / (1 + j w / 2w0), w0 = c / a.
    w_ratio = 2.0 * np.pi * f / (2.0 * SPEED_OF_SOUND / a)
    alpha = 1.05 + 0.95 * np.cos(np.radians(np.degrees(theta) / 150.0 * 180.0))
    shadow = 0.5 * np.log((1.0 + (alpha[:, None] * w_ratio) ** 2) / (1.0 + w_ratio ** 2))
    db = 20.0 / np.log(10.0) * shadow

    # Pinna notch rising from notch_hz at -40 degrees by 0.75 octave per 100 degrees.
    notch_centre = head["notch_hz"] * 2.0 ** (0.75 * (np.clip(elevation, -60.0, 90.0) + 40.0) / 100.0)
    notch_depth = head["notch_db"] * (1.0 - 0.8 * np.clip((elevation - 40.0) / 50.0, 0.0, 1.0))
    db -= bell_db(f[None, :], notch_centre[:, None], notch_depth[:, None], 0.12)
    db -= 3.0 * behind[:, None] * np.clip((f[None, :] - 2500.0) / 3000.0, 0.0, 1.0)

    concha = head["concha_db"] * (1.0 - 0.3 * np.sin(np.radians(elevation)))
    db += bell_db(f[None, :], head["concha_hz"], concha[:, None], 0.35)
    db += bell_db(f[None, :], head["upper_hz"], head["upper_db"], 0.25)

    # Shoulder reflection for sources above the shoulders.
    rho = head["torso_gain"] * np.clip((elevation + 40.0) / 30.0, 0.0, 1.0)
    lag = 1e-3 * (0.2 + head["torso_ms"] * (1.0 + np.sin(np.radians(elevation))) / 2.0)
    rho_f = rho[:, None] / np.sqrt(1.0 + (f[None, :] / 3000.0) ** 2)
    phase = 2.0 * np.pi * f[None, :] * lag[:, None]
    db += 10.0 * np.log10((1.0 + rho_f * np.cos(phase)) ** 2 + (rho_f * np.sin(phase)) ** 2)

    db -= 10.0 * np.log10(1.0 + (f / 18000.0) ** 4)[None, :]
    if ripple is not None:
        position = np.log2(np.maximum(f, 1.0) / 2000.0) / np.log2(24000.0 / 2000.0)
        above = np.clip(position * 4.0, 0.0, 1.0)
        wave = sum(ripple["amplitude_db"][ear, i] * np.cos(2.0 * np.pi * (i + 1) * position + ripple["phase"][ear, i])
                   for i in range(4))
        db += (above * wave)[None, :]

    # Woodworth: direct path on the ear's side, around the sphere behind it.
    seconds = np.where(theta < np.pi / 2.0, -a / SPEED_OF_SOUND * cos_theta,
                       a / SPEED_OF_SOUND * (theta - np.pi / 2.0))
    return db, NOMINAL_DELAY + seconds * RATE


def subject_arrays(index):
    angles = direction_grid()
    points = unit_vectors(angles)
    f = np.arange(BINS, dtype=np.float64) * RATE / 512.0
    head, ripple = subject_parameters(index)
    logmag = np.empty((len(angles), 2, BINS))
    delays = np.empty((len(angles), 2))
    for ear in (0, 1):
        db, delay = ear_response(head, ripple, ear, points, f)
        logmag[:, ear, :] = db * (np.log(10.0) / 20.0)
        delays[:, ear] = delay
    return {"angles": angles, "logmag": logmag.astype(np.float32), "delays": delays}, head


def check_geometry(arrays):
    points = unit_vectors(arrays["angles"])
    hull = ConvexHull(points)
    if len(hull.vertices) != len(points):
        raise SystemExit("a measured direction is not a hull vertex")
    if np.max(hull.equations[:, 3]) > -0.3:
        raise SystemExit("a hull face passes too near the centre")
    delays = arrays["delays"]
    for itd in (0.85, 1.15):
        low = NOMINAL_DELAY + (delays.min() - NOMINAL_DELAY) * itd
        high = NOMINAL_DELAY + (delays.max() - NOMINAL_DELAY) * itd
        if not (0.0 <= low and high < 97.0):
            raise SystemExit("synthesised delays would leave 0..96 samples")


def archive_bytes(arrays):
    """npz bytes with fixed entry order, time stamps and no compression, so equal
    arrays give equal files."""
    buffer = io.BytesIO()
    with zipfile.ZipFile(buffer, "w", compression=zipfile.ZIP_STORED) as archive:
        for name in ("angles", "logmag", "delays"):
            member = io.BytesIO()
            np.lib.format.write_array(member, np.ascontiguousarray(arrays[name]), version=(1, 0),
                                      allow_pickle=False)
            info = zipfile.ZipInfo(name + ".npy", date_time=(1980, 1, 1, 0, 0, 0))
            info.external_attr = 0o644 << 16
            archive.writestr(info, member.getvalue())
    return buffer.getvalue()


def generate():
    """{file name: bytes} of the whole data set."""
    files = {}
    entries = []
    for index, subject in enumerate(SUBJECTS):
        arrays, head = subject_arrays(index)
        check_geometry(arrays)
        data = archive_bytes(arrays)
        name = subject + ".npz"
        files[name] = data
        entries.append({"id": subject, "file": name, "sha256": hashlib.sha256(data).hexdigest(),
                        "kind": "dummy head" if subject.startswith("D") else "listener",
                        "head_radius_m": round(head["head_radius"], 5)})
    manifest = {
        "schema": 1,
        "subjects": entries,
        "sample_rate": int(RATE),
        "ear_order": ["left", "right"],
        "coordinates": "azimuth from +x (front) towards +y (left), elevation towards +z (up), degrees",
        "directions": len(direction_grid()),
        "model": ("analytic: rigid-sphere head shadow and Woodworth delay per ear, pinna notch and "
                  "concha resonances moving with elevation, shoulder reflection, seeded individual "
                  "variation for H3 to H20 (seed 1729); D1 mean head, D2 larger dummy head"),
        "generator": "tools/make_personal_dataset.py",
    }
    files["manifest.json"] = (json.dumps(manifest, indent=2) + "\n").encode("utf-8")
    return files


def main(argv):
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--out", type=pathlib.Path, default=DEFAULT_FOLDER)
    parser.add_argument("--check", action="store_true", help="compare instead of writing")
    args = parser.parse_args(argv)
    files = generate()
    if args.check:
        stale = [n for n, data in files.items()
                 if not (args.out / n).is_file() or (args.out / n).read_bytes() != data]
        for n in stale:
            print("differs:", n)
        return 1 if stale else 0
    args.out.mkdir(parents=True, exist_ok=True)
    for n, data in files.items():
        (args.out / n).write_bytes(data)
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
