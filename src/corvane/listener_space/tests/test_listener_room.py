"""Room settings and modes, and room responses: image and late-reflection taps
and gains on a known head response, the end fade, agreement with a NumPy
reference on the real data set, caching and errors."""
import math

import numpy as np
import pytest
from scipy.signal import butter

import corvane.listener_space as ls
import listener_reference as ref

SETTING = "Invalid personal space setting."
MODE = "Unknown listener space mode."
BUDGET = "The personal room exceeds the native filter budget."
DEFAULT = {"size": 0.45, "ambience": 0.22, "warmth": 0.5}


@pytest.mark.parametrize("room, mode, expected", [
    (None, "main", DEFAULT),
    ({}, "main", DEFAULT),
    ({"size": 1}, "main", {"size": 1.0, "ambience": 0.22, "warmth": 0.5}),
    ({"warmth": "0.25", "ambience": True, "size": 0}, "main", {"size": 0.0, "ambience": 1.0, "warmth": 0.25}),
    ({"extra": [1], "warmth": 0.1}, "main", {"size": 0.45, "ambience": 0.22, "warmth": 0.1, "extra": [1]}),
    (None, "focus", {"size": 0.45, "ambience": 0.22 * 0.4, "warmth": 0.5}),
    (None, "music", {"size": 0.45, "ambience": 0.22 * 1.1, "warmth": 0.5}),
    ({"ambience": 0.6}, "music", {"size": 0.45, "ambience": 0.55, "warmth": 0.5}),
    (None, "cinema", {"size": 0.45 + 0.15, "ambience": 0.22 * 1.2, "warmth": 0.5}),
    ({"size": 0.9, "ambience": 0.9}, "cinema", {"size": 1, "ambience": 0.6, "warmth": 0.5}),
    ({"size": 0.85}, "cinema", {"size": 1, "ambience": 0.22 * 1.2, "warmth": 0.5}),   # 0.85 + 0.15 == 1.0
])
def test_room_values(room, mode, expected):
    given = None if room is None else dict(room)
    values = ls.room_values(room, mode)
    assert list(values.items()) == list(expected.items())
    assert [type(v) for v in values.values()] == [type(v) for v in expected.values()]
    assert room == given                        # the caller's mapping is untouched
    assert values is not ls.DEFAULT_ROOM and ls.DEFAULT_ROOM == DEFAULT


@pytest.mark.parametrize("room, mode, error, message", [
    ({"ambience": 2}, "loud", ValueError, MODE),          # the mode is tested first
    (None, "Main", ValueError, MODE),
    ({"ambience": 1.5}, "main", ValueError, SETTING),
    ({"size": -0.01}, "main", ValueError, SETTING),
    ({"warmth": math.nan}, "main", ValueError, SETTING),
    ({"size": math.inf}, "main", ValueError, SETTING),
    ({"size": "big"}, "main", ValueError, "could not convert string to float: 'big'"),
    ({"warmth": None}, "main", TypeError, None),
    ([("size", 0.5)], "main", AttributeError, None),       # not a mapping
])
def test_room_values_refusals(room, mode, error, message):
    with pytest.raises(error) as caught:
        ls.room_values(room, mode)
    if message:
        assert str(caught.value) == message


class Recorder:
    """A head response stand-in: an impulse at tap 0 (ear 0 gain 1, ear 1 gain
    0.5) for the calls whose index is in `live` (all when None), zeros for the
    others; records every call's (azimuth, elevation)."""

    def __init__(self, live=None, taps=368, value=None):
        self.calls, self.live, self.taps, self.value = [], live, taps, value

    def __call__(self, candidate, azimuth, elevation, rate=48000):
        index = len(self.calls)
        self.calls.append((azimuth, elevation))
        h = np.zeros((2, self.taps))
        if self.live is None or index in self.live:
            if self.value is None:
                h[:, 0] = (1.0, 0.5)
            else:
                h[:] = self.value
        h.setflags(write=False)
        return h


def lowpass_b0(cutoff, rate=48000):
    return butter(1, cutoff, fs=rate, output="sos")[0, 0]


def with_recorder(monkeypatch, recorder):
    monkeypatch.setattr(ls, "hrir", recorder)
    return recorder


IMAGES = [(1, 5.608, 617), (2, 3.208, 281), (3, 3.901, 378), (4, 3.901, 378), (5, 3.246, 286), (6, 3.246, 286)]


@pytest.mark.parametrize("call, distance, tap", IMAGES)
def test_each_image_arrives_at_its_tap_with_its_gain(call, distance, tap, fresh, monkeypatch):
    recorder = with_recorder(monkeypatch, Recorder(live={0, call}))
    h = ls.source_ir({"id": "D1"}, 0, 0)
    assert h.shape == (2, 7200)
    onset = np.flatnonzero(h[0, 1:])[0] + 1
    assert onset == tap
    gain = 0.22 * 0.7 * 1.2 / distance * lowpass_b0(6750.0)
    assert h[0, tap] == pytest.approx(gain, rel=2e-4)        # the distances above are rounded to 1 mm
    assert h[1, tap] == pytest.approx(0.5 * gain, rel=2e-4)
    assert h[0, 0] == 1.0 and h[1, 0] == 0.5                 # the direct sound, unchanged
    assert recorder.calls[0] == (0.0, 0.0) and len(recorder.calls) == 31


@pytest.mark.parametrize("i", [0, 1, 11, 22, 23])
def test_late_reflections_arrive_at_their_taps_from_their_seeded_directions(i, fresh, monkeypatch):
    recorder = with_recorder(monkeypatch, Recorder(live={0, 7 + i}))
    h = ls.source_ir({"id": "D1"}, 0, 0)
    seconds = 0.021 + (i / 23) ** 0.7 * (0.085 + 0.025 * 0.45)
    tap = round(seconds * 48000)
    assert tap == {0: 1008, 23: 5628}.get(i, tap)
    assert np.flatnonzero(h[0, 1:])[0] + 1 == tap
    gain = 0.22 * 0.09 * math.exp(-seconds / (0.032 + 0.02 * 0.45)) * lowpass_b0(3500.0)
    assert h[0, tap] == pytest.approx(gain, rel=1e-13)
    assert recorder.calls[7:] == ref.late_directions()


def test_late_directions_are_the_same_for_every_candidate_and_source(fresh, monkeypatch):
    recorder = with_recorder(monkeypatch, Recorder())
    ls.source_ir({"id": "D1"}, 0, 0)
    ls.source_ir({"id": "H9", "itd": 1.1}, -70, 20, 44100, {"size": 0.8})
    assert recorder.calls[7:31] == recorder.calls[38:62] == ref.late_directions()
    assert len(recorder.calls) == 62


@pytest.mark.parametrize("taps, faded", [(2000, 384), (7000, 200), (7200, 0)])
def test_end_fade_covers_8_ms_within_the_room_tail(taps, faded, fresh, monkeypatch):
    recorder = with_recorder(monkeypatch, Recorder(taps=taps, value=0.25))
    h = ls.source_ir({"id": "D1"}, 10, 5)
    unfaded = ref.room_ir(recorder, {"id": "D1"}, 10.0, 5.0, 48000, DEFAULT, fade=False)
    expected = unfaded.copy()
    if faded:
        expected[:, -faded:] *= np.linspace(1.0, 0.0, faded)
        assert np.all(h[:, -1] == 0.0) and np.all(unfaded[:, -1] != 0.0)
    else:
        assert np.all(h[:, -1] == unfaded[:, -1]) and np.all(h[:, -1] != 0.0)
    np.testing.assert_allclose(h, expected, rtol=0, atol=1e-15)


def test_no_ambience_gives_the_direct_response_alone(fresh, monkeypatch):
    direct = ls.hrir({"id": "H4"}, 25, -5)
    calls = []
    monkeypatch.setattr(ls, "hrir", lambda *a: calls.append(a) or direct)
    h = ls.source_ir({"id": "H4"}, 25, -5, 48000, {"ambience": 0})
    np.testing.assert_array_equal(h[:, :368], direct)
    assert not np.any(h[:, 368:]) and len(calls) == 1 and not h.flags.writeable
    assert ls.source_ir({"id": "H4"}, 25, -5, 48000, {"ambience": 0.0}) is h


@pytest.mark.parametrize("candidate, azimuth, elevation, rate, room", [
    ({"id": "D1"}, 0, 0, 48000, None),
    ({"id": "H7", "itd": 1.1}, 30, 10, 44100, {"size": 0.9, "ambience": 0.6, "warmth": 0.1}),
    ({"id": "H13", "spectral": 0.95}, -120, 40, 96000, {"size": 0, "ambience": 1, "warmth": 1}),
    ({"id": "D2"}, 75, -30, 192000, None),
    ({"id": "H20"}, 400, 89, 88200, {"size": 1, "ambience": 0.05}),
])
def test_agrees_with_reference_on_the_data_set(candidate, azimuth, elevation, rate, room):
    h = ls.source_ir(candidate, azimuth, elevation, rate, room)
    expected = ref.room_ir(ls.hrir, candidate, float(azimuth), float(elevation), rate, ls.room_values(room))
    assert h.shape == (2, round(0.15 * rate))
    np.testing.assert_allclose(h, expected, rtol=0, atol=1e-13)


@pytest.mark.parametrize("elevation, size", [(90, 0.0), (75, 0.0), (80, 0.1)])
def test_image_nearer_than_the_source_arrives_with_the_direct_sound(elevation, size, fresh, monkeypatch):
    source = 1.2 * ref.unit(0, elevation)
    image = source.copy()
    image[2] = 2.6 * (0.8 + 0.8 * size) - source[2]
    distance = np.linalg.norm(image)
    assert distance < 1.2                                    # the ceiling image lies inside 1.2 m
    recorder = with_recorder(monkeypatch, Recorder(live={0, 6}))
    room = {"size": size}
    h = ls.source_ir({"id": "D1"}, 0, elevation, 48000, room)
    gain = 0.22 * 0.7 * 1.2 / distance * lowpass_b0(10000 - 6500 * 0.5)
    assert h[0, 0] == pytest.approx(1.0 + gain, rel=1e-12)
    assert recorder.calls[6] == pytest.approx(ref.angles(image))
    # And on the real data set: a valid response, equal to the reference's.
    monkeypatch.undo()
    real = ls.source_ir({"id": "H3"}, 0, elevation, 48000, room)
    expected = ref.room_ir(ls.hrir, {"id": "H3"}, 0.0, float(elevation), 48000, ls.room_values(room))
    np.testing.assert_allclose(real, expected, rtol=0, atol=1e-13)


def test_responses_are_read_only_and_cached_by_equal_texts(fresh):
    h = ls.source_ir({"id": "H11", "itd": 1.0}, 30, 0)
    assert h.shape == (2, 7200) and h.dtype == np.float64 and not h.flags.writeable
    with pytest.raises(ValueError):
        h[0, 0] = 1.0
    assert ls.source_ir({"itd": 1.0, "id": "H11"}, 30.0, 0, 48000.7, dict(DEFAULT)) is h
    assert ls._room_ir.cache_info().currsize == 1
    other = ls.source_ir({"id": "H11", "itd": 1.0}, 30, 0, 48000, {"note": "kept"})
    assert other is not h and ls._room_ir.cache_info().currsize == 2
    np.testing.assert_array_equal(other, h)
    assert ls.source_ir({"id": "H11"}, 30, 0) is not h       # a different candidate text


@pytest.mark.parametrize("taps, accepted", [(32768, True), (32769, False)])
def test_filter_budget(taps, accepted, fresh, monkeypatch):
    with_recorder(monkeypatch, Recorder(taps=taps))
    if accepted:
        assert ls.source_ir({"id": "D1"}, 0, 0).shape == (2, 32768)
    else:
        with pytest.raises(ValueError, match=f"^{BUDGET}$"):
            ls.source_ir({"id": "D1"}, 0, 0)
        assert ls._room_ir.cache_info().currsize == 0


@pytest.mark.parametrize("args, error, message", [
    (({"id": "D1"}, 0, 95), ValueError, "Invalid source direction."),
    (({"id": "D1"}, 0, 0, 1000), ValueError, "Unsupported headphone sample rate."),
    (({"id": "H21"}, 0, 0), ValueError, "Unknown listener space filter."),
    (({"id": "D1", "itd": 2}, 0, 0), ValueError, "Listener space adjustment is outside its tested range."),
    (({"id": "H21"}, 0, 0, 1000, {"size": 3}), ValueError, SETTING),     # the room is checked first
    (({"id": {1, 2}}, 0, 0), TypeError, None),                          # not JSON
    (({"id": "D1"}, "left", 0), ValueError, None),
    (({"id": "D1"}, 0, 0, math.nan), ValueError, "cannot convert float NaN to integer"),
])
def test_source_ir_refusals_cache_nothing(args, error, message, fresh):
    with pytest.raises(error) as caught:
        ls.source_ir(*args)
    if message:
        assert str(caught.value) == message
    assert ls._room_ir.cache_info().currsize == 0
