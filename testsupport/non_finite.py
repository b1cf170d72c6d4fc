"""NaN and both infinities as arguments of the extension modules' functions: a
table of cases (name, call with the value, expected outcome) runs through
check_outcome for each value."""
import math

import pytest

VALUES = [math.nan, math.inf, -math.inf]
IDS = ["nan", "inf", "-inf"]


def as_integer(x):
    """The interpreter's error for int() or round() of x."""
    if math.isnan(x):
        return ValueError, "cannot convert float NaN to integer"
    return OverflowError, "cannot convert float infinity to integer"


def check_outcome(call, expected, value):
    """expected is an error (type, message), as_integer (the interpreter's error
    for this value), or a check of the result."""
    if expected is as_integer:
        expected = as_integer(value)
    if isinstance(expected, tuple):
        error, message = expected
        with pytest.raises(error) as caught:
            call(value)
        assert str(caught.value) == message
    else:
        expected(call(value))
