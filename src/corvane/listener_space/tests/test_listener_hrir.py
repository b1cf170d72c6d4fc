"""Head-response synthesis: shape and timing per rate, agreement with a NumPy
reference, the reconstructed magnitude, placement, caching and errors."""
import math

import numpy as np
import pytest

import corvane.listener_space as ls
import listener_reference as ref
from listener_support import DATA
from corvane.spatial import DIRECTIONS

DIRECTION = "Invalid source direction."
RATE = "Unsupported headphone sample rate."
DELAY = "Listener space delay is outside the synthesis range."


def angles_of(subject):
    with np.load(DATA / f"{subject}.npz") as z:
        return z["angles"]


def log_magnitude(row):
    return np.log(np.abs(np.fft.rfft(row, 512)))


@pytest.mark.parametrize("rate, taps", [(44100, 339), (48000, 368), (88200, 677), (96000, 736),
                                        (192000, 1472), (44101, 339)])
def test_length_and_timing_at_each_rate(rate, taps):
    h = ls.hrir({"id": "H5"}, 40, 20, rate)
    base = ls.hrir({"id": "H5"}, 40, 20)
    assert h.shape == (2, taps) and h.dtype == np.float64
    # Resampling keeps the timing in seconds and the DC gain.
    peaks = np.argmax(np.abs(h), axis=1) * 48000 / rate
    assert np.all(np.abs(peaks - np.argmax(np.abs(base), axis=1)) <= 1.0)
    np.testing.assert_allclose(h.sum(axis=1), base.sum(axis=1), rtol=2e-3)


@pytest.mark.parametrize("subject, azimuth, elevation", [
    ("D1", 0, 0), ("H7", 30, 10), ("H7", -100, -20), ("H13", 170, 70), ("D2", 45, -89), ("H20", 12.3, 45.6)])
@pytest.mark.parametrize("itd, spectral", [(1, 1), (0.85, 0.9), (1.15, 1.1), (1.0, 1.05)])
@pytest.mark.parametrize("rate", [48000, 44100, 96000])
def test_agrees_with_reference(subject, azimuth, elevation, itd, spectral, rate):
    h = ls.hrir({"id": subject, "itd": itd, "spectral": spectral}, azimuth, elevation, rate)
    expected = ref.hrir(ls.measured(subject), itd, spectral, azimuth, elevation, rate)
    np.testing.assert_allclose(h, expected, rtol=0, atol=1e-12)


def test_measured_direction_with_unit_scales_reproduces_its_data():
    logs, delays = ls.measured("H7")[:2]
    for index, (azimuth, elevation) in list(enumerate(angles_of("H7")))[::5]:
        h = ls.hrir({"id": "H7"}, azimuth, elevation)
        np.testing.assert_allclose(h, ref.place(logs[index], delays[index]), rtol=0, atol=1e-12)
        for ear in (0, 1):
            fraction = delays[index, ear] - int(delays[index, ear])
            reconstructed = log_magnitude(h[ear]) - log_magnitude(ref.placement_taps(fraction))
            np.testing.assert_allclose(reconstructed[:200], logs[index, ear, :200], atol=2e-3)
            assert np.all(h[ear, :int(delays[index, ear])] == 0.0)


@pytest.mark.parametrize("azimuth, elevation, spectral", [(17, 8, 1.0), (-63, 33, 0.9), (118, -41, 1.1)])
def test_reconstructed_magnitude_matches_the_mixed_log_magnitude(azimuth, elevation, spectral):
    candidate = {"id": "H16", "itd": 1.1, "spectral": spectral}
    h = ls.hrir(candidate, azimuth, elevation)
    logmag, delay = ref.mixed(ls.measured("H16"), 1.1, spectral, azimuth, elevation)
    for ear in (0, 1):
        taps = ref.placement_taps(delay[ear] - int(delay[ear]))
        reconstructed = log_magnitude(h[ear]) - log_magnitude(taps)
        np.testing.assert_allclose(reconstructed[:200], logmag[ear, :200], atol=2e-3)
        # Taps summing to 1 keep the DC gain of the minimum-phase response.
        assert h[ear].sum() == pytest.approx(ref.minimum_phase(logmag[ear]).sum(), rel=1e-12)


def with_delays(monkeypatch, values):
    """Rebinds `measured` to D1's set with every delay replaced (per ear)."""
    logs, delays, triangles, inverse, equations = ls.measured("D1")
    patched = (logs, np.broadcast_to(np.asarray(values, dtype=np.float64), delays.shape).copy(),
               triangles, inverse, equations)
    monkeypatch.setattr(ls, "measured", lambda subject: patched)


def test_whole_delay_places_the_minimum_phase_response_after_the_centre_tap(fresh, monkeypatch):
    with_delays(monkeypatch, [40.0, 53.0])
    h = ls.hrir({"id": "D1"}, 25, 5)
    logmag, _ = ref.mixed(ls.measured("D1"), 1, 1, 25, 5)
    minimum = ref.minimum_phase(logmag)
    for ear, start in ((0, 48), (1, 61)):
        expected = np.zeros(368)
        expected[start:start + 256] = minimum[ear]
        np.testing.assert_allclose(h[ear], expected, atol=1e-12)
        assert abs(h[ear, start + 255]) < 1e-15      # the end fade reaches 0


@pytest.mark.parametrize("delays, itd, accepted", [
    ([-0.5, 48.0], 1.0, True),                     # whole part 0 (truncation toward zero)
    ([96.9, 48.0], 1.0, True),
    ([48.0, 90.0], 1.15, True),                    # 96.3
    ([48.0, 97.0], 1.0, False),
    ([-1.0, 48.0], 1.0, False),
    ([48.0, 91.0], 1.15, False),                   # 97.45
    ([6.0, 48.0], 1.15, True),                     # -0.3, whole part 0
    ([4.0, 48.0], 1.15, False),                    # -2.6
])
def test_synthesised_delays_outside_the_placement_range_are_refused(delays, itd, accepted, fresh, monkeypatch):
    with_delays(monkeypatch, delays)
    if accepted:
        assert ls.hrir({"id": "D1", "itd": itd}, 0, 0).shape == (2, 368)
    else:
        with pytest.raises(ValueError, match=f"^{DELAY}$"):
            ls.hrir({"id": "D1", "itd": itd}, 0, 0)
        assert ls._hrir.cache_info().currsize == 0


@pytest.mark.parametrize("first, second", [
    ((180, 0), (-180, 0)),
    ((540, 0), (-180, 0)),
    ((-540.0, 0), (-180, 0)),
    ((359.999999, 0), (0, 0)),
    ((30.000001, 10), (30, 10.000004)),
    ((-190, 89.999996), (170, 90)),
])
def test_angles_share_a_cache_entry_after_wrap_and_rounding(first, second):
    assert ls.hrir({"id": "H8"}, *first) is ls.hrir({"id": "H8"}, *second)


def test_separate_entries():
    edge = ls.hrir({"id": "H8"}, 179.999996, 0)
    back = ls.hrir({"id": "H8"}, -180, 0)
    assert edge is not back
    np.testing.assert_allclose(edge, back, atol=1e-9)
    assert ls.hrir({"id": "H8", "itd": 1.0001}, 0, 0) is not ls.hrir({"id": "H8"}, 0, 0)
    assert ls.hrir({"id": "H8"}, 0, 0, 44100.9) is ls.hrir({"id": "H8"}, 0, 0, 44100)


def test_results_are_read_only_and_shared():
    h = ls.hrir({"id": "D2"}, 60, 0, 96000)
    assert not h.flags.writeable
    with pytest.raises(ValueError):
        h[0, 0] = 1.0
    assert ls._hrir("D2", 1.0, 1.0, 60.0, 0.0, 96000) is h


@pytest.mark.parametrize("azimuth, elevation, error, message", [
    (0, 90.000001, ValueError, DIRECTION),
    (0, -90.5, ValueError, DIRECTION),
    (math.inf, 0, ValueError, DIRECTION),
    (-math.inf, 0, ValueError, DIRECTION),
    (0, math.nan, ValueError, DIRECTION),
    (1e308, 1e308, ValueError, DIRECTION),
    ("0", 0, TypeError, None),
    (0, None, TypeError, None),
])
def test_invalid_directions(azimuth, elevation, error, message):
    with pytest.raises(error) as caught:
        ls.hrir({"id": "D1"}, azimuth, elevation)
    if message:
        assert str(caught.value) == message


@pytest.mark.parametrize("azimuth, elevation", [(0, 90), (0, -90), (1e6, 0), (-725.5, 12)])
def test_any_azimuth_and_both_poles_are_accepted(azimuth, elevation):
    assert ls.hrir({"id": "D1"}, azimuth, elevation).shape == (2, 368)


@pytest.mark.parametrize("rate, error, message", [
    (44099.9, ValueError, RATE),
    (192001, ValueError, RATE),
    (0, ValueError, RATE),
    (math.nan, ValueError, "cannot convert float NaN to integer"),
])
def test_unsupported_rates(rate, error, message):
    with pytest.raises(error, match=f"^{message}$"):
        ls.hrir({"id": "D1"}, 0, 0, rate)


@pytest.mark.parametrize("candidate, azimuth, elevation, rate, message", [
    ({"id": "H21"}, math.nan, 0, 1000, "Unknown listener space filter."),
    ([], 0, 95, 1000, "Invalid listener space filter."),
    ({"id": "D1"}, 0, 95, 1000, DIRECTION),
    ({"id": "D1"}, 0, 0, 1000, RATE),
])
def test_errors_come_in_order_candidate_direction_rate_data(candidate, azimuth, elevation, rate, message,
                                                             fresh, monkeypatch, tmp_path):
    monkeypatch.setattr(ls, "ASSETS", tmp_path)          # no data set at all
    with pytest.raises(ValueError, match=f"^{message}$"):
        ls.hrir(candidate, azimuth, elevation, rate)
    with pytest.raises(FileNotFoundError):
        ls.hrir({"id": "D1"}, 0, 0, 48000)
    with pytest.raises(ValueError, match=f"^{RATE}$"):
        ls._hrir("nobody", 1.0, 1.0, 0.0, 0.0, 200000)


def test_every_channel_direction_of_the_application_is_synthesised():
    for azimuth, elevation in DIRECTIONS.values():
        assert ls.hrir({"id": "H10"}, azimuth, elevation, 44100).shape == (2, 339)
