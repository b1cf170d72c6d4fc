"""Candidate identities, envelope scaling, curve vectors, music summaries and contexts."""
import copy
import hashlib
import json
import math

import numpy as np
import pytest
import scipy.signal

import corvane.learner as learner
from corvane.dsp import Band


def sha(text):
    return hashlib.sha256(text.encode("ascii")).hexdigest()


# ---- identity -------------------------------------------------------------------

@pytest.mark.parametrize("value, text", [
    ({"b": 1, "a": [1.5, "x"]}, '{"a": [1.5, "x"], "b": 1}'),
    ([3, 3.0, -0.0, 100.0, 0.707], "[3, 3.0, -0.0, 100.0, 0.707]"),
    ([1e-05, 1e16, 0.0001, 1234567890123456.0], "[1e-05, 1e+16, 0.0001, 1234567890123456.0]"),
    ((True, False, None), "[true, false, null]"),
    ({"z": {"y": [], "x": {}}, "Z": ""}, '{"Z": "", "z": {"x": {}, "y": []}}'),
    ("caf\u00e9 \U0001d11e \"q\" \\ \n\t\r\b\f", '"caf\\u00e9 \\ud834\\udd1e \\"q\\" \\\\ \\n\\t\\r\\b\\f"'),
    ("\x01\x7f~", '"\\u0001\\u007f~"'),
    ([], "[]"),
])
def test_identity_is_sha256_of_the_canonical_text(value, text):
    assert learner.identity(value) == sha(text)


def test_identity_keeps_int_and_float_apart():
    assert learner.identity([1]) != learner.identity([1.0])
    assert learner.identity({"gain": 3}) == sha('{"gain": 3}')
    assert learner.identity({"gain": 3.0}) == sha('{"gain": 3.0}')


class Tagged(float):
    def __repr__(self):
        return "tagged"


class Items(list):
    pass


def nested(depth):
    value = []
    for _ in range(depth):
        value = [value, {"k": 1.5}]
    return value


def random_doubles(count):
    bits = np.random.default_rng(41).integers(0, 2**64, count, dtype=np.uint64)
    values = [float(v) for v in bits.view(np.float64) if math.isfinite(v)]
    decimals = [round(float(v), d) for v, d in zip(np.random.default_rng(42).normal(0, 30, count),
                                                     np.random.default_rng(43).integers(0, 9, count))]
    return values + decimals


@pytest.mark.parametrize("value", [
    {"\u00e9": 1, "e": 2, "\U0001d11e": 3, "E": 4, "": 5, "\u0100": 6, "ee": 7},
    [2**63 - 1, 2**63, -2**63, -2**63 - 1, 2**200, 0, -0],
    [True, 1, 1.0, Tagged(2.5), Items([1, (2, 3)]), {"a": Items()}],
    {2: "x", 10: "y", 1.5: "z"},
    [5e-324, 1.7976931348623157e308, 2.0**-1022, 0.1, 1 / 3, 1e22, 1e-7, 9007199254740993.0, 123456789012345680.0],
    random_doubles(3000),
    nested(400),
])
def test_identity_agrees_with_the_json_module(value):
    assert learner.identity(value) == sha(json.dumps(value, sort_keys=True, allow_nan=False))


def test_identity_of_a_cycle_is_refused_as_by_the_json_module():
    cycle = [1.0]
    cycle.append({"again": cycle})
    with pytest.raises(ValueError, match="Circular reference"):
        learner.identity(cycle)
    with pytest.raises(TypeError):
        learner.identity({1: "a", "b": 2})   # keys that cannot be sorted


@pytest.mark.parametrize("value, error", [
    ([float("nan")], ValueError),
    ({"a": float("inf")}, ValueError),
    ({1, 2}, TypeError),
    ([np.int64(3)], TypeError),
])
def test_identity_refuses_what_json_cannot_write(value, error):
    with pytest.raises(error):
        learner.identity(value)


# ---- candidate ------------------------------------------------------------------

def pk(frequency, gain, q=1.0):
    return {"frequency": frequency, "gain": gain, "q": q, "type": "PK"}


def test_empty_candidate():
    c = learner.candidate([])
    assert c == {"id": sha("[]")[:20], "bands": [], "reason": "generated"}
    assert list(c) == ["id", "bands", "reason"]
    assert np.array_equal(learner.curve(c), np.zeros(96))


def test_candidate_within_the_envelope_keeps_types_and_rounds():
    bands = [pk(100, 3), {"type": "LS", "q": 0.70710678, "gain": 2.1234567, "frequency": 80.123456, "x": [1]}]
    before = copy.deepcopy(bands)
    c = learner.candidate(bands, reason={"why": 1})
    assert bands == before
    assert c["reason"] == {"why": 1}
    first, second = c["bands"]
    assert first == pk(100, 3) and type(first["gain"]) is int and type(first["frequency"]) is int
    assert list(second) == ["type", "q", "gain", "frequency", "x"]
    assert second == {"type": "LS", "q": round(0.70710678, 5), "gain": round(2.1234567, 6),
                      "frequency": round(80.123456, 4), "x": [1]}
    assert c["id"] == learner.identity(c["bands"])[:20]
    assert learner.candidate([pk(100, 3.0)])["id"] != learner.candidate([pk(100, 3)])["id"]


def test_candidate_accepts_band_objects_and_ids_ignore_reason():
    from_object = learner.candidate([Band(1000.0, 2.0, 1.5, "HS")], "other")
    from_dict = learner.candidate([{"frequency": 1000.0, "gain": 2.0, "q": 1.5, "type": "HS"}])
    assert from_object["bands"] == from_dict["bands"]
    assert from_object["id"] == from_dict["id"]


@pytest.mark.parametrize("gain, kept", [
    (1e-7, None), (-1e-7, None), (3e-7, 0.0), (-3e-7, -0.0), (1.0000005, round(1.0000005, 6)),
])
def test_tiny_gains_are_dropped_before_rounding(gain, kept):
    c = learner.candidate([pk(500.0, gain)])
    if kept is None:
        assert c["bands"] == []
    else:
        (band,) = c["bands"]
        assert band["gain"] == kept and math.copysign(1, band["gain"]) == math.copysign(1, kept)


class ScriptedResponse:
    """Stands in for dsp.response: gives the listed peaks in turn and records the gains."""

    def __init__(self, peaks):
        self.peaks = list(peaks)
        self.gains = []
        self.grids = []

    def __call__(self, bands, frequencies):
        self.gains.append([b.gain for b in bands])
        self.grids.append(np.asarray(frequencies))
        out = np.zeros(len(frequencies))
        out[7] = -self.peaks.pop(0)
        return out


@pytest.mark.parametrize("peak, scaled", [(4.5000009, False), (4.500001, False), (4.5000011, True)])
def test_envelope_boundary(monkeypatch, peak, scaled):
    scripted = ScriptedResponse([peak, 4.0])
    monkeypatch.setattr(learner, "response", scripted)
    c = learner.candidate([pk(100.0, 2.0), pk(1000, 3)])
    grid = scripted.grids[0]
    assert len(grid) == 512 and grid[0] == 20 and grid[-1] == pytest.approx(20000)
    if scaled:
        factor = learner.LIMIT / peak
        assert len(scripted.gains) == 2
        assert [b["gain"] for b in c["bands"]] == [round(2.0 * 4.5 / peak * 0.995, 6),
                                                   round(3 * 4.5 / peak * 0.995, 6)]
        assert scripted.gains[1] == [2.0 * factor * 0.995, 3 * 4.5 / peak * 0.995]
    else:
        assert len(scripted.gains) == 1
        assert [b["gain"] for b in c["bands"]] == [2.0, 3]


def test_envelope_stops_after_five_scalings_without_rechecking(monkeypatch):
    scripted = ScriptedResponse([10.0] * 5)
    monkeypatch.setattr(learner, "response", scripted)
    c = learner.candidate([pk(100.0, 8.0)])
    assert len(scripted.gains) == 5
    gain = 8.0
    for _ in range(5):
        gain = gain * 4.5 / 10.0 * 0.995
    assert c["bands"][0]["gain"] == round(gain, 6)


def test_envelope_with_the_real_response_ends_within_the_limit():
    c = learner.candidate([pk(1000.0, 9.0, 2.0), pk(1200.0, 6.0)])
    peak = np.max(np.abs(learner.response([Band(**b) for b in c["bands"]], np.geomspace(20, 20000, 512))))
    assert 4.3 < peak <= 4.500001


@pytest.mark.parametrize("bands, error", [
    ([{"frequency": 100.0, "q": 1.0}], TypeError),          # the stand-in Band needs a gain
    ([{"frequency": -5.0, "gain": 1.0, "q": 1.0}], ValueError),  # Band's own refusal
    ([3], TypeError),                                        # not convertible to a dictionary
])
def test_candidate_passes_band_errors_through(bands, error):
    with pytest.raises(error):
        learner.candidate(bands)


def test_candidate_missing_key_after_band_accepts_it(monkeypatch):
    class Lenient:
        def __init__(self, **kw):
            self.gain = kw.get("gain", 0.0)
    monkeypatch.setattr(learner, "Band", Lenient)
    monkeypatch.setattr(learner, "response", lambda bands, f: np.zeros(len(f)))
    with pytest.raises(KeyError):
        learner.candidate([{"frequency": 100.0, "q": 1.0}])


# ---- curve ----------------------------------------------------------------------

def test_curve_is_the_normalised_response_and_cached_by_canonical_text():
    bands = [pk(250.0, 2.0), pk(4000.0, -1.5, 2.0)]
    c = learner.candidate(bands)
    r = learner.response([Band(**b) for b in c["bands"]], np.geomspace(25, 20000, 96))
    expected = (r - r.mean()) / 5.0
    v = learner.curve(c)
    assert v.dtype == np.float64 and v.shape == (96,)
    assert np.array_equal(v, expected)
    reordered = {"bands": [dict(reversed(list(b.items()))) for b in c["bands"]]}
    assert learner.curve(reordered) is v
    assert learner._curve.cache_info().maxsize == 4096


def test_frequencies_grid():
    assert np.array_equal(learner.FREQUENCIES, np.geomspace(25, 20000, 96))
    assert learner.LIMIT == 4.5 and learner.FEATURE_VERSION == "anchored-rff-v2-96"


# ---- context --------------------------------------------------------------------

def test_context():
    assert learner.context({"id": 17}) == {"track": "17", "level": "comfortable", "audio": [0.0, 0.0, 0.0]}
    audio = [0.1, 0.2, 0.3]
    ctx = learner.context({"id": "t", "level_context": "quiet", "audio_features": audio, "x": 1})
    assert ctx == {"track": "t", "level": "quiet", "audio": audio} and ctx["audio"] is not audio
    assert list(ctx) == ["track", "level", "audio"]
    with pytest.raises(KeyError):
        learner.context({"level_context": "quiet"})


# ---- audio_features -------------------------------------------------------------

def reference_audio_features(data, rate):
    x = np.asarray(data, float)
    if x.ndim == 1:
        x = x[:, None]
    _, p = scipy.signal.welch(x, rate, nperseg=min(len(x), 4096), axis=0)
    p = p.sum(axis=1)
    f = np.linspace(0, rate / 2, len(p))
    total = p.sum() + 1e-20
    low = p[(f >= 30) & (f < 250)].sum() / total
    high = p[(f >= 2500) & (f < 16000)].sum() / total
    rms = math.sqrt(np.mean(x ** 2))
    crest = np.max(np.abs(x)) / (rms + 1e-12)
    return [float(np.clip((low - 0.35) * 2, -1, 1)), float(np.clip((high - 0.2) * 3, -1, 1)),
            float(np.clip(math.log2(crest if crest > 1 else 1) / 3 - 1, -1, 1))]


def test_audio_features_match_the_welch_summary(monkeypatch):
    rng = np.random.default_rng(5)
    t = np.arange(48000 * 10) / 48000
    stereo = np.stack([np.sin(2 * np.pi * 100 * t), 0.3 * rng.normal(size=t.size)], axis=1)
    cases = [(rng.normal(size=1000), 8000), (stereo, 48000), (list(np.sin(np.arange(3000) * 0.3)), 44100)]
    expected = [reference_audio_features(data, rate) for data, rate in cases]
    segments = []
    real = scipy.signal.welch

    def spy(*args, **kwargs):
        segments.append(kwargs["nperseg"])
        return real(*args, **kwargs)

    monkeypatch.setattr(scipy.signal, "welch", spy)
    for (data, rate), want in zip(cases, expected):
        got = learner.audio_features(data, rate)
        assert got == want
        assert all(type(v) is float and -1 <= v <= 1 for v in got)
    assert segments == [1000, 4096, 3000]


def test_audio_features_of_silence_and_of_a_bass_tone():
    silent = learner.audio_features(np.zeros(2000), 48000)
    assert silent == [-0.7, -0.6000000000000001, -1.0]
    bass = learner.audio_features(np.sin(2 * np.pi * 80 * np.arange(48000) / 48000), 48000)
    assert bass[0] == 1.0 and bass[1] == pytest.approx(-0.6)
