"""Listening-test stimuli and probes: lengths, envelope, levels, level steps,
the headroom limit and agreement with a NumPy and SciPy formulation."""
import math

import numpy as np
import pytest
from scipy.signal import butter, fftconvolve, sosfilt

import corvane.listener_space as ls

HEADROOM = "Test exceeds reserved headroom."


def reference_stimulus(seed, rate=48000, duration=0.75):
    rng = np.random.default_rng(int(seed))
    n = round(duration * rate)
    noise = rng.normal(size=n)
    sos = butter(3, [250, min(rate * 0.43, 15500)], btype="bandpass", fs=rate, output="sos")
    noise = sosfilt(sos, noise)
    t = np.arange(n) / rate
    envelope = np.sin(np.pi * np.clip(t / duration, 0, 1)) ** 0.5
    envelope = envelope * (0.6 + 0.4 * np.cos(2 * np.pi * (seed % 4 + 6) * t) ** 2)
    noise = noise * envelope
    noise = noise / max(np.sqrt(np.mean(noise ** 2)), 1e-12)
    return noise * 0.045


@pytest.mark.parametrize("seed, rate, duration, n", [
    (7, 48000, 0.75, 36000),
    (3, 44100, 0.75, 33075),
    (0, 96000, 0.1, 9600),
    (10 ** 30, 192000, 0.2, 38400),
    (5, 48000, 0.0003, 14),          # 14.4 samples
    (6, 48000, 0.0000625, 3),        # 3.0
    (1, 40000, 0.25, 10000),         # 0.43 * rate below 15500 Hz
])
def test_stimulus(seed, rate, duration, n):
    s = ls.stimulus(seed, rate, duration)
    assert s.shape == (n,) and s.dtype == np.float64
    assert s[0] == 0.0                                   # the envelope starts at 0
    assert math.sqrt(np.mean(s ** 2)) == pytest.approx(0.045, rel=1e-12)
    np.testing.assert_allclose(s, reference_stimulus(seed, rate, duration), rtol=0, atol=1e-12)
    np.testing.assert_array_equal(ls.stimulus(seed, rate, duration), s)


def test_stimulus_ripple_follows_the_seed():
    # The ripple runs at 2 * (seed mod 4 + 6) Hz; seeds 7 and 11 share it but not the noise.
    spectra = {}
    for seed in (7, 8):
        envelope = np.abs(ls.stimulus(seed, 4800, 10.0))
        spectrum = np.abs(np.fft.rfft(envelope - envelope.mean()))
        frequencies = np.fft.rfftfreq(envelope.size, 1 / 4800)
        band = (frequencies > 5) & (frequencies < 40)
        spectra[seed] = frequencies[band][np.argmax(spectrum[band])]
    assert spectra == {7: pytest.approx(18.0, abs=0.2), 8: pytest.approx(12.0, abs=0.2)}
    assert not np.array_equal(ls.stimulus(7), ls.stimulus(11))


@pytest.mark.parametrize("seed, rate, duration, error", [
    (-1, 48000, 0.75, ValueError),
    (1, 48000, -0.1, ValueError),
    (1, 48000, math.nan, ValueError),
    (1, 400, 0.75, ValueError),       # band edges outside the rate
    ("x", 48000, 0.75, ValueError),
])
def test_stimulus_refusals(seed, rate, duration, error):
    with pytest.raises(error):
        ls.stimulus(seed, rate, duration)


def probe_reference(candidate, target, seed, rate=48000, room=None):
    dry = reference_stimulus(seed, rate)
    h = ls.source_ir(candidate, target[0], target[1], rate, room)
    out = np.column_stack([fftconvolve(dry, h[0]), fftconvolve(dry, h[1])])
    gain = 10 ** ((seed % 5 - 2) * 0.35 / 20)
    out = out * (0.027 / max(np.sqrt(np.mean(out ** 2)), 1e-12) * gain)
    return out


@pytest.mark.parametrize("seed, step_db", [(0, -0.7), (1, -0.35), (2, 0.0), (3, 0.35), (4, 0.7), (7, 0.0), (12, 0.0)])
def test_probe_level_steps_with_the_seed(seed, step_db):
    probe = ls.render_probe({"id": "H6"}, (30, 0), seed)
    body = probe[8640:-9600].astype(np.float64)
    assert math.sqrt(np.mean(body ** 2)) == pytest.approx(0.027 * 10 ** (step_db / 20), rel=1e-6)


@pytest.mark.parametrize("rate, before, body, after", [(48000, 8640, 36000 + 7200 - 1, 9600),
                                                       (44100, 7938, 33075 + 6615 - 1, 8820)])
def test_probe_layout_and_agreement(rate, before, body, after):
    candidate, target, room = {"id": "H12", "itd": 0.9}, [-45.0, 15.0], {"ambience": 0.4}
    probe = ls.render_probe(candidate, target, 21, rate, room)
    assert probe.dtype == np.float32 and probe.shape == (before + body + after, 2)
    assert rate != 48000 or probe.shape[0] == 61439
    assert not np.any(probe[:before]) and not np.any(probe[before + body:])
    expected = probe_reference(candidate, target, 21, rate, room)
    np.testing.assert_allclose(probe[before:before + body], expected.astype(np.float32), rtol=0, atol=1e-8)


@pytest.mark.parametrize("frames, refused", [(672, False), (673, True)])
def test_headroom_limit(frames, refused, fresh, monkeypatch):
    # A spike through an impulse room: one sample per ear, so the levelled peak is
    # 0.027 * sqrt(frames): 0.69995 for 672 frames, 0.70047 for 673.
    monkeypatch.setattr(ls, "stimulus", lambda seed, rate: np.eye(1, frames - 99)[0])
    impulse = np.zeros((2, 100))
    impulse[:, 0] = 1.0
    monkeypatch.setattr(ls, "source_ir", lambda *args: impulse)
    if refused:
        with pytest.raises(ValueError, match=f"^{HEADROOM}$"):
            ls.render_probe({"id": "D1"}, (0, 0), 7)
    else:
        probe = ls.render_probe({"id": "D1"}, (0, 0), 7)
        assert probe.shape == (8640 + frames + 9600, 2)
        assert probe[8640, 0] == np.float32(0.027 * math.sqrt(frames))


@pytest.mark.parametrize("target, error", [((0,), ValueError), ((0, 0, 0), ValueError), (5, TypeError),
                                           ((0, 95), ValueError), (("a", 0), ValueError)])
def test_probe_refuses_targets_that_are_not_two_valid_angles(target, error):
    with pytest.raises(error):
        ls.render_probe({"id": "D1"}, target, 1)
