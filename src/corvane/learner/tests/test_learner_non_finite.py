"""NaN and both infinities through every public float argument: each call ends
in a result or in an ordinary error of the module, the interpreter or the
libraries. `make test-fcast` runs these against a module that traps on an
out-of-range float-to-integer conversion."""

import numpy as np
import pytest
from non_finite import IDS, VALUES, as_integer, check_outcome

import corvane.learner as learner

BAND = {"frequency": 700.0, "gain": 2.0, "q": 1.0, "type": "PK"}
C = learner.candidate([BAND])
# NumPy and SciPy warn about the arithmetic on non-finite samples.
pytestmark = pytest.mark.filterwarnings("ignore::RuntimeWarning")

CTX = {"track": "t", "level": "comfortable", "audio": [0.1, 0.2, 0.3]}


def band(**values):
    return [{**BAND, **values}]



def returns(kind, check=None):
    def expect(result):
        assert isinstance(result, kind)
        assert check is None or check(result)
    return expect


CASES = [
    # name, call with the value, expected error (type, message) or a check of the result
    ("candidate frequency", lambda x: learner.candidate(band(frequency=x)),
     (ValueError, "band frequency must be finite")),
    ("candidate gain", lambda x: learner.candidate(band(gain=x)), (ValueError, "band gain must be finite")),
    ("candidate q", lambda x: learner.candidate(band(q=x)), (ValueError, "band q must be finite")),
    ("curve gain", lambda x: learner.curve({"bands": band(gain=x)}), (ValueError, "band gain must be finite")),
    ("variations step", lambda x: learner.variations(C, x), (ValueError, "band gain must be finite")),
    ("targeted_variations step", lambda x: learner.targeted_variations(C, "air", x),
     (ValueError, "band gain must be finite")),
    ("upper_treble_variations step", lambda x: learner.upper_treble_variations(C, x),
     (ValueError, "band gain must be finite")),
    ("audio_features samples", lambda x: learner.audio_features(np.full(4800, x), 48000),
     returns(list, lambda r: len(r) == 3)),
    ("context audio", lambda x: learner.context({"id": "t", "audio_features": [x, 0.2, 0.3]}), returns(dict)),
    ("FEATURES audio", lambda x: learner.FEATURES([C], {**CTX, "audio": [x, x, x]}),
     returns(np.ndarray, lambda r: r.shape == (1, 112))),
    ("focused_bank count", lambda x: learner.focused_bank(learner.new_state(), x), returns(list)),
    ("new_state seed", lambda x: learner.new_state(None, x), as_integer),
    ("new_current_state seed", lambda x: learner.new_current_state(None, x), returns(tuple)),
]


@pytest.mark.parametrize("value", VALUES, ids=IDS)
@pytest.mark.parametrize("call, expected", [case[1:] for case in CASES], ids=[case[0] for case in CASES])
def test_non_finite_arguments(call, expected, value):
    check_outcome(call, expected, value)


@pytest.mark.parametrize("value", VALUES, ids=IDS)
def test_non_finite_sample_rate_fails_in_the_spectrum(value):
    # SciPy's own refusal of the rate; the module takes no integer from it.
    with pytest.raises((ValueError, ZeroDivisionError)):
        learner.audio_features(np.ones(4800), value)
