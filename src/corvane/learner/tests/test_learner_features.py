"""The anchored feature map FEATURES."""
import hashlib
import math
import pathlib
import subprocess
import sys

import numpy as np
import pytest

import corvane.learner as learner

HERE = pathlib.Path(__file__).resolve().parent


def drawn_parts():
    rng = np.random.default_rng(507819)
    parts = []
    for width, count, scale in ((96, 48, 1.4), (108, 32, 1.0), (101, 32, 0.6)):
        w = rng.normal(0, 0.32, (width, count))
        b = rng.uniform(0, 2 * math.pi, count)
        parts.append((w, b, scale * math.sqrt(2 / count)))
    return parts


def reference_features(candidates, ctx):
    """The feature map written out with NumPy from the drawn parts."""
    x = np.array([learner.curve(c) for c in candidates])
    seed = int(hashlib.sha256(ctx["track"].encode("utf-8")).hexdigest()[:16], 16)
    track = np.random.default_rng(seed).normal(0, 2.5, 12)
    level = {"quiet": [-1, 0], "comfortable": [0, 0], "louder": [0, 1]}.get(ctx["level"], [0, 0])
    z = np.array(list(ctx.get("audio", [0, 0, 0])) + level, float)
    k = len(x)
    pairs = [(x, np.zeros_like(x)),
             (np.hstack([x, np.tile(track, (k, 1))]), np.hstack([np.zeros_like(x), np.tile(track, (k, 1))])),
             (np.hstack([x, np.tile(z, (k, 1))]), np.hstack([np.zeros_like(x), np.tile(z, (k, 1))]))]
    blocks = [(np.cos(a @ w + b) - np.cos(ref @ w + b)) * s for (w, b, s), (a, ref) in zip(drawn_parts(), pairs)]
    return np.hstack(blocks)


def test_parts_are_the_seeded_draws_in_order():
    got = learner.FEATURES.parts
    assert isinstance(got, list) and len(got) == 3
    for (w, b, s), (rw, rb, rs) in zip(got, drawn_parts()):
        assert w.dtype == np.float64 and w.shape == rw.shape
        assert np.array_equal(w, rw) and np.array_equal(b, rb)
        assert s == rs
    assert [p[2] for p in got][1:] == [0.25, 0.15]
    assert isinstance(learner.FEATURES, learner.Features)
    fresh = learner.Features()
    assert all(np.array_equal(a[0], b[0]) for a, b in zip(fresh.parts, got))


CONTEXTS = [
    {"track": "song", "level": "comfortable", "audio": [0.0, 0.0, 0.0]},
    {"track": "\u00e9t\u00e9 \U0001d11e", "level": "quiet", "audio": [1.0, -1.0, 0.5]},
    {"track": "17", "level": "louder", "audio": [-0.3, 0.9, -1]},
    {"track": "", "level": None},
    {"track": "x", "level": "unknown", "audio": (0.2, 0.2, 0.2)},
]


@pytest.mark.parametrize("ctx", CONTEXTS)
def test_flat_curve_row_is_exactly_zero_and_others_match_the_formula(ctx):
    flat = learner.candidate([])
    shaped = [learner.candidate([{"frequency": 120.0, "gain": 3.0, "q": 0.9, "type": "PK"}]),
              learner.candidate([{"frequency": 6000.0, "gain": -2.5, "q": 1.4, "type": "HS"},
                                 {"frequency": 300.0, "gain": 1.0, "q": 2.0, "type": "PK"}])]
    rows = learner.FEATURES([shaped[0], flat, shaped[1]], ctx)
    assert rows.dtype == np.float64 and rows.shape == (3, 112)
    assert np.array_equal(rows[1], np.zeros(112))
    assert not np.any(np.signbit(rows[1]))
    np.testing.assert_allclose(rows, reference_features([shaped[0], flat, shaped[1]], ctx), rtol=0, atol=1e-12)
    assert np.all(np.abs(rows[[0, 2]]).max(axis=1) > 0.01)


def test_level_and_audio_defaults():
    c = [learner.candidate([{"frequency": 500.0, "gain": 2.0, "q": 1.0, "type": "PK"}])]
    base = learner.FEATURES(c, {"track": "t", "level": "comfortable", "audio": [0, 0, 0]})
    assert np.array_equal(learner.FEATURES(c, {"track": "t", "level": "odd"}), base)
    assert np.array_equal(learner.FEATURES(c, {"track": "t", "level": None}), base)
    quiet = learner.FEATURES(c, {"track": "t", "level": "quiet"})
    other_track = learner.FEATURES(c, {"track": "u", "level": "comfortable"})
    # The level moves only part 3, the track only part 2.
    assert np.array_equal(quiet[:, :80], base[:, :80]) and not np.array_equal(quiet[:, 80:], base[:, 80:])
    assert np.array_equal(other_track[:, :48], base[:, :48]) and np.array_equal(other_track[:, 80:], base[:, 80:])


def test_same_rows_in_another_process():
    code = (
        "import sys; sys.path[:0] = [sys.argv[1], sys.argv[2]]\n"
        "import corvane.learner as L\n"
        "c = [L.candidate([{'frequency': 700.0, 'gain': 2.0, 'q': 1.0, 'type': 'PK'}])]\n"
        "sys.stdout.write(L.FEATURES(c, {'track': 'abc', 'level': 'louder', 'audio': [0.1, 0.2, 0.3]}).tobytes().hex())\n"
    )
    out = subprocess.run([sys.executable, "-c", code, str(HERE / "standins"),
                          str(pathlib.Path(learner.__file__).resolve().parents[1])],
                         capture_output=True, text=True, check=True).stdout
    c = [learner.candidate([{"frequency": 700.0, "gain": 2.0, "q": 1.0, "type": "PK"}])]
    here = learner.FEATURES(c, {"track": "abc", "level": "louder", "audio": [0.1, 0.2, 0.3]})
    assert bytes.fromhex(out) == here.tobytes()


@pytest.mark.parametrize("candidates, ctx, error", [
    ([{"bands": []}], {"level": "quiet"}, KeyError),
    ([{"bands": []}], {"track": "t"}, KeyError),
    ([{"bands": []}], {"track": 5, "level": "quiet"}, AttributeError),
    ([{}], {"track": "t", "level": "quiet"}, KeyError),
    ([], {"track": "t", "level": "quiet"}, ValueError),
    ([{"bands": []}], {"track": "t", "level": "quiet", "audio": [0.0, 0.0]}, ValueError),
])
def test_feature_errors(candidates, ctx, error):
    with pytest.raises(error):
        learner.FEATURES(candidates, ctx)
