"""The gap closing of wine_gaps.py, in the Windows interpreter under Wine (skipped
elsewhere): the C runtime's complex functions against cmath through the runtime's own
exports, the platform and shutil calls that would abort, and NumPy on complex numbers."""
import cmath
import ctypes
import math
import sys

import pytest

pytestmark = pytest.mark.skipif(sys.platform != "win32", reason="the Windows interpreter's gaps")

INF, NAN = math.inf, math.nan


class Dcomplex(ctypes.Structure):
    _fields_ = [("re", ctypes.c_double), ("im", ctypes.c_double)]


class Fcomplex(ctypes.Structure):
    _fields_ = [("re", ctypes.c_float), ("im", ctypes.c_float)]


def runtime(name, result, *arguments):
    function = getattr(ctypes.CDLL("ucrtbase"), name)
    function.restype, function.argtypes = result, list(arguments)
    return function


def same(found, wanted, tolerance):
    if math.isnan(wanted):
        return math.isnan(found)
    if math.isinf(wanted):
        return found == wanted
    return math.isclose(found, wanted, rel_tol=tolerance, abs_tol=tolerance)


VALUES = [complex(0.5, -1.25), complex(-3.0, 2.0), complex(1e-3, 7.0), complex(2.0, 0.0),
          complex(-0.0, -4.5), complex(10.0, -0.25)]
UNARY = ["exp", "log", "sqrt", "sin", "cos", "tan", "asin", "acos", "atan", "sinh", "cosh", "tanh",
         "asinh", "acosh", "atanh"]


@pytest.mark.parametrize("name", UNARY)
def test_complex_functions_agree_with_cmath(name):
    wanted = getattr(cmath, name)
    double = runtime("c" + name, Dcomplex, Dcomplex)
    single = runtime("c" + name + "f", Fcomplex, Fcomplex)
    extended = runtime("c" + name + "l", Dcomplex, Dcomplex)   # long double is double there
    for z in VALUES:
        w = wanted(z)
        for function, kind, tolerance in ((double, Dcomplex, 1e-14), (extended, Dcomplex, 1e-14),
                                          (single, Fcomplex, 1e-5)):
            r = function(kind(z.real, z.imag))
            assert same(r.re, w.real, tolerance) and same(r.im, w.imag, tolerance), (name, z, r.re, r.im)


# Annex G values for inf and NaN (cmath raises for some of them instead).
SPECIAL = [
    ("cexp", complex(-INF, 0.0), complex(0.0, 0.0)),
    ("cexp", complex(INF, 0.0), complex(INF, 0.0)),
    ("cexp", complex(NAN, 0.0), complex(NAN, 0.0)),
    ("clog", complex(0.0, 0.0), complex(-INF, 0.0)),
    ("clog", complex(-INF, 0.0), complex(INF, math.pi)),
    ("clog", complex(NAN, INF), complex(INF, NAN)),
    ("csqrt", complex(-INF, 0.0), complex(0.0, INF)),
    ("csqrt", complex(4.0, INF), complex(INF, INF)),
    ("csqrt", complex(NAN, 1.0), complex(NAN, NAN)),
    ("ccosh", complex(0.0, 0.0), complex(1.0, 0.0)),
    ("ctanh", complex(INF, 1.0), complex(1.0, 0.0)),
    ("catan", complex(0.0, INF), complex(math.pi / 2, 0.0)),
]


@pytest.mark.parametrize("name, z, wanted", SPECIAL)
def test_complex_functions_at_inf_and_nan(name, z, wanted):
    for suffix, kind in (("", Dcomplex), ("f", Fcomplex)):
        r = runtime(name + suffix, kind, kind)(kind(z.real, z.imag))
        assert same(r.re, wanted.real, 1e-6) and same(r.im, wanted.imag, 1e-6), (name + suffix, r.re, r.im)


def test_real_valued_functions_and_power():
    z = complex(3.0, -4.0)
    for suffix, kind, real in (("", Dcomplex, ctypes.c_double), ("f", Fcomplex, ctypes.c_float),
                               ("l", Dcomplex, ctypes.c_double)):
        arg = kind(z.real, z.imag)
        assert runtime("cabs" + suffix, real, kind)(arg) == 5.0
        assert math.isclose(runtime("carg" + suffix, real, kind)(arg), cmath.phase(z), rel_tol=1e-6)
        assert runtime("creal" + suffix, real, kind)(arg) == 3.0
        assert runtime("cimag" + suffix, real, kind)(arg) == -4.0
        c = runtime("conj" + suffix, kind, kind)(arg)
        assert (c.re, c.im) == (3.0, 4.0)
        p = runtime("cproj" + suffix, kind, kind)(kind(INF, -2.0))
        assert p.re == INF and p.im == 0.0 and math.copysign(1.0, p.im) == -1.0
        w = complex(0.5, 0.25)
        r = runtime("cpow" + suffix, kind, kind, kind)(arg, kind(w.real, w.imag))
        assert cmath.isclose(complex(r.re, r.im), z ** w, rel_tol=1e-6)
    assert runtime("cabs", ctypes.c_double, Dcomplex)(Dcomplex(INF, NAN)) == INF


def test_platform_shutil_and_numpy_work(tmp_path):
    import platform
    import shutil

    import numpy as np

    assert platform.system() == "Windows" and platform.machine()
    (tmp_path / "a").mkdir()
    (tmp_path / "a" / "x.bin").write_bytes(b"\x00\x01data")
    shutil.copytree(tmp_path / "a", tmp_path / "b")
    assert (tmp_path / "b" / "x.bin").read_bytes() == b"\x00\x01data"
    z = np.array([1 + 2j, -0.5 + 0.25j, 3 - 1j])
    np.testing.assert_allclose(np.exp(z), [cmath.exp(v) for v in z], rtol=1e-14)
    np.testing.assert_allclose(np.sqrt(z.astype(np.complex64)), [cmath.sqrt(v) for v in z], rtol=1e-6)
    np.testing.assert_allclose(np.abs(z), [abs(v) for v in z], rtol=1e-15)
