"""NaN and both infinities through every public float argument: each call ends
in a result or in the module's, the interpreter's or the libraries' own error,
and nothing is read or written outside the module's buffers. `make test-fcast`
runs these against modules that trap on an out-of-range float-to-integer
conversion, the way such a value would otherwise index memory."""
import json

import numpy as np
import pytest
from non_finite import IDS, VALUES, as_integer, check_outcome

import corvane.listener_space as ls

D1 = {"id": "D1"}
PROFILE = {"schema": 1, "reuse_scope": "all_headphone_outputs", "candidate": D1}
ROUTE = {"device": {"id": "e1"}, "rate": 48000}
ROOM = {"size": 0.45, "ambience": 0.22, "warmth": 0.5}

DIRECTION = "Invalid source direction."
RATE = "Unsupported headphone sample rate."
DELAY = "Listener space delay is outside the synthesis range."
RANGE = "Listener space adjustment is outside its tested range."
SETTING = "Invalid personal space setting."
ROUTING = "Invalid routing gain."


def room_ir(key):
    """_room_ir of the default candidate ahead, with one room value set to the argument."""
    return lambda x: ls._room_ir(json.dumps(D1), 0.0, 0.0, 48000, json.dumps({**ROOM, key: x}, sort_keys=True))



def placed_nan(h):
    # A non-finite warp factor makes the whole spectrum NaN: each ear's 272 placed
    # samples are NaN, the rest of the 368 stay zero.
    assert h.shape == (2, 368) and not h.flags.writeable
    assert np.isnan(h).sum(axis=1).tolist() == [272, 272]
    assert np.all(np.isnan(h) | (h == 0.0))


def some_nan(result):
    assert np.isnan(np.asarray(result, dtype=float)).any()


def room_response(h):
    assert h.shape == (2, 7200)


CASES = [
    # name, call with the value, expected error (type, message or None) or a check of the result
    ("vector azimuth", lambda x: ls.vector(x, 0), some_nan),
    ("vector elevation", lambda x: ls.vector(0, x), some_nan),
    ("direction", lambda x: ls.direction([x, 0.0, 0.0]), some_nan),
    ("validate_candidate itd", lambda x: ls.validate_candidate({"id": "D1", "itd": x}), (ValueError, RANGE)),
    ("candidate_key spectral", lambda x: ls.candidate_key({"id": "D1", "spectral": x}), (ValueError, RANGE)),
    ("room_values size", lambda x: ls.room_values({"size": x}), (ValueError, SETTING)),
    ("room_values ambience", lambda x: ls.room_values({"ambience": x}), (ValueError, SETTING)),
    ("room_values warmth", lambda x: ls.room_values({"warmth": x}), (ValueError, SETTING)),
    ("_hrir itd", lambda x: ls._hrir("D1", x, 1.0, 10.0, 0.0, 48000), (ValueError, DELAY)),
    ("_hrir spectral", lambda x: ls._hrir("D1", 1.0, x, 10.0, 0.0, 48000), placed_nan),
    ("_hrir azimuth", lambda x: ls._hrir("D1", 1.0, 1.0, x, 0.0, 48000), (ValueError, DELAY)),
    ("_hrir elevation", lambda x: ls._hrir("D1", 1.0, 1.0, 10.0, x, 48000), (ValueError, DELAY)),
    ("_hrir rate", lambda x: ls._hrir("D1", 1.0, 1.0, 10.0, 0.0, x), (ValueError, RATE)),
    ("hrir itd", lambda x: ls.hrir({"id": "D1", "itd": x}, 10, 0), (ValueError, RANGE)),
    ("hrir spectral", lambda x: ls.hrir({"id": "D1", "spectral": x}, 10, 0), (ValueError, RANGE)),
    ("hrir azimuth", lambda x: ls.hrir(D1, x, 0), (ValueError, DIRECTION)),
    ("hrir elevation", lambda x: ls.hrir(D1, 0, x), (ValueError, DIRECTION)),
    ("hrir rate", lambda x: ls.hrir(D1, 0, 0, x), as_integer),
    ("_room_ir azimuth", lambda x: ls._room_ir(json.dumps(D1), x, 0.0, 48000, json.dumps(ROOM)),
     (ValueError, DIRECTION)),
    ("_room_ir elevation", lambda x: ls._room_ir(json.dumps(D1), 0.0, x, 48000, json.dumps(ROOM)),
     (ValueError, DIRECTION)),
    ("_room_ir rate", lambda x: ls._room_ir(json.dumps(D1), 0.0, 0.0, x, json.dumps(ROOM)), as_integer),
    # The wall images' delays round the (non-finite) distances.
    ("_room_ir size", room_ir("size"), as_integer),
    ("_room_ir ambience", room_ir("ambience"), room_response),
    ("source_ir azimuth", lambda x: ls.source_ir(D1, x, 0), (ValueError, DIRECTION)),
    ("source_ir elevation", lambda x: ls.source_ir(D1, 0, x), (ValueError, DIRECTION)),
    ("source_ir rate", lambda x: ls.source_ir(D1, 0, 0, x), as_integer),
    ("source_ir room", lambda x: ls.source_ir(D1, 0, 0, 48000, {"size": x}), (ValueError, SETTING)),
    ("stimulus seed", lambda x: ls.stimulus(x), as_integer),
    ("stimulus rate", lambda x: ls.stimulus(1, x), as_integer),
    ("stimulus duration", lambda x: ls.stimulus(1, 48000, x), as_integer),
    ("render_probe target azimuth", lambda x: ls.render_probe(D1, (x, 0), 1), (ValueError, DIRECTION)),
    ("render_probe target elevation", lambda x: ls.render_probe(D1, (0, x), 1), (ValueError, DIRECTION)),
    ("render_probe seed", lambda x: ls.render_probe(D1, (0, 0), x), as_integer),
    ("render_probe rate", lambda x: ls.render_probe(D1, (0, 0), 1, x), as_integer),
    ("render_probe room", lambda x: ls.render_probe(D1, (0, 0), 1, 48000, {"ambience": x}),
     (ValueError, SETTING)),
    ("kernels route rate", lambda x: ls.kernels({"personal": PROFILE}, {**ROUTE, "rate": x}, ["FL"], 0),
     as_integer),
    ("kernels routing gain", lambda x: ls.kernels({"personal": PROFILE}, ROUTE, ["FL"], x),
     (ValueError, ROUTING)),
]


@pytest.mark.parametrize("value", VALUES, ids=IDS)
@pytest.mark.parametrize("call, expected", [case[1:] for case in CASES], ids=[case[0] for case in CASES])
def test_non_finite_arguments(call, expected, value, fresh):
    check_outcome(call, expected, value)


@pytest.mark.filterwarnings("ignore::RuntimeWarning")
def test_non_finite_warmth_fails_in_the_filter_design(fresh):
    # SciPy's own refusal of the cut-off; no integer is taken from it.
    for value in VALUES:
        with pytest.raises((ValueError, AssertionError)):
            room_ir("warmth")(value)


@pytest.mark.parametrize("size, error", [(1e17, None), (-1e17, None), (1e300, OverflowError),
                                         (-1e300, OverflowError)])
def test_walls_too_far_for_any_tap(size, error, fresh):
    # Image delays beyond every integer type are out of the response: nothing is
    # added. Distances that overflow to infinity fail as round(inf) does.
    call = room_ir("size")
    if error:
        with pytest.raises(error, match="^cannot convert float infinity to integer$"):
            call(size)
        return
    h = call(size)
    assert h.shape == (2, 7200) and np.all(np.isfinite(h))
    np.testing.assert_array_equal(h[:, :368], ls.hrir(D1, 0.0, 0.0))
    # Between the direct sound and the first late reflection (tap 1008) the
    # images would arrive; none does.
    assert not h[:, 368:1008].any() and h[:, 1008:].any()
