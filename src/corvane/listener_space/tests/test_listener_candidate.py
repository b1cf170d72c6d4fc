"""Directions and the spatial candidate."""
import math

import numpy as np
import pytest

import corvane.listener_space as ls

INVALID = "Invalid listener space filter."
UNKNOWN = "Unknown listener space filter."
RANGE = "Listener space adjustment is outside its tested range."


@pytest.mark.parametrize("azimuth, elevation, expected", [
    (0, 0, [1.0, 0.0, 0.0]),
    (90, 0, [0.0, 1.0, 0.0]),
    (0, 90, [0.0, 0.0, 1.0]),
    (-90, 0, [0.0, -1.0, 0.0]),
    (180, -45, [-math.sqrt(0.5), 0.0, -math.sqrt(0.5)]),
])
def test_vector(azimuth, elevation, expected):
    v = ls.vector(azimuth, elevation)
    assert v.dtype == np.float64 and v.shape == (3,)
    np.testing.assert_allclose(v, expected, atol=1e-15)
    assert ls.vector(azimuth, elevation) is not v


@pytest.mark.parametrize("point, expected", [
    ([0, 0, 0], (0.0, 0.0)),
    ([0, 0, -5], (0.0, -90.0)),
    ((3.0, 3.0, 0.0), (45.0, 0.0)),
    (np.array([-2.0, 0.0, 2.0]), (180.0, 45.0)),
    ([0, -1e-3, 0], (-90.0, 0.0)),
])
def test_direction(point, expected):
    result = ls.direction(point)
    assert type(result) is tuple and all(type(x) is float for x in result)
    assert result == pytest.approx(expected, abs=1e-12)


def test_direction_inverts_vector_away_from_the_poles():
    for azimuth in np.linspace(-180.0, 180.0, 25):
        for elevation in np.linspace(-85.0, 85.0, 9):
            assert ls.direction(ls.vector(azimuth, elevation)) == pytest.approx((azimuth, elevation), abs=1e-9)


class Candidate(dict):
    pass


@pytest.mark.parametrize("candidate, expected", [
    ({"id": "D1"}, ("D1", 1.0, 1.0)),
    ({"id": "H20", "itd": 0.85, "spectral": 1.1, "other": []}, ("H20", 0.85, 1.1)),
    ({"id": "D2", "itd": 1.15, "spectral": 0.9}, ("D2", 1.15, 0.9)),
    ({"id": "D1", "itd": "1.1"}, ("D1", 1.1, 1.0)),
    ({"id": "H3", "itd": 1, "spectral": True}, ("H3", 1.0, 1.0)),
    (Candidate(id="H12", spectral=np.float32(1.0)), ("H12", 1.0, 1.0)),
])
def test_valid_candidates(candidate, expected):
    subject, itd, spectral = result = ls.validate_candidate(candidate)
    assert result == expected
    assert subject is candidate["id"] and type(itd) is float and type(spectral) is float


@pytest.mark.parametrize("candidate, error, message", [
    (["D1"], ValueError, INVALID),
    ("D1", ValueError, INVALID),
    (None, ValueError, INVALID),
    ({}, ValueError, UNKNOWN),
    ({"id": "H21"}, ValueError, UNKNOWN),
    ({"id": "H2"}, ValueError, UNKNOWN),
    ({"id": "h3"}, ValueError, UNKNOWN),
    ({"id": 1}, ValueError, UNKNOWN),
    ({"itd": 2}, ValueError, UNKNOWN),                   # the subject is tested before the ranges
    ({"id": "D1", "itd": 0.8499}, ValueError, RANGE),
    ({"id": "D1", "itd": 1.1500001}, ValueError, RANGE),
    ({"id": "D1", "spectral": 0.8999}, ValueError, RANGE),
    ({"id": "D1", "spectral": float("nan")}, ValueError, RANGE),
    ({"id": "D1", "itd": None}, TypeError, None),
    ({"id": "H99", "itd": "wide"}, ValueError, "could not convert string to float: 'wide'"),
])
def test_invalid_candidates(candidate, error, message):
    for function in (ls.validate_candidate, ls.candidate_key):
        with pytest.raises(error) as caught:
            function(candidate)
        if message is not None:
            assert str(caught.value) == message


@pytest.mark.parametrize("candidate, key", [
    ({"id": "D1"}, "D1:1.000:1.000"),
    ({"id": "D2"}, "D2:1.000:1.000"),
    ({"id": "H7", "itd": 1.05, "spectral": 0.95}, "H7:1.050:0.950"),
    ({"id": "H3", "itd": 0.8505}, "H3:0.851:1.000"),
    ({"id": "H4", "itd": 0.9125, "spectral": 1.0625}, "H4:0.912:1.062"),   # exact ties go to even
])
def test_candidate_key(candidate, key):
    assert ls.candidate_key(candidate) == key
    assert ls.candidate_key(c=candidate) == key
