// Head response for a candidate and direction at the output rate: argument
// handling, the measured set's views and resampling around head_response.cpp.
#include "bindings.h"
#include "directions.h"
#include "head_response.h"
#include "recent_objects.h"

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <numeric>
#include <vector>

namespace corvane::listener_space {
namespace {

// Inclusive bounds on the output rate. They are checked against the caller's object with the
// interpreter's comparison before any conversion to long.
constexpr long kRateMin = 44100;
constexpr long kRateMax = 192000;
// Rate at which synthesise works. Any other output rate is resampled by up/down = rate/gcd and
// rate is divided by gcd too, e.g. 44100 Hz gives gcd 300, so up 147 and down 160.
constexpr long kDatasetRateHz = 48000;

// resample_poly's default low-pass design for (up, down), kept for the few most
// recent pairs: an unusual rate such as 44101 Hz needs a filter of ~10^6 taps.
py::object resampling_filter(long up, long down) {
  // The cache is leaked on purpose so it is never destroyed at process exit. It holds filters for
  // up to four (up, down) pairs.
  static auto* filters = new RecentObjects<std::pair<long, long>, 4>();
  return filters->get({up, down}, [&] {
    const long max_rate = std::max(up, down);
    // The filter is 20·max(up, down)+1 taps long. For example, 44100 Hz gives max 160 and 3201
    // taps, while 44101 Hz shares no factor with 48000 and gives 960001 taps.
    const long half_len = 10 * max_rate;
    return py::module_::import("scipy.signal")
        .attr("firwin")(2 * half_len + 1, 1.0 / static_cast<double>(max_rate),
                        py::arg("window") = py::make_tuple("kaiser", 5.0));
  });
}

double as_double(py::handle value) {
  const double d = PyFloat_AsDouble(value.ptr());
  // Checking the error state as well as -1.0 keeps a real value of -1.0 from being taken as a
  // failure.
  if (d == -1.0 && PyErr_Occurred()) throw py::error_already_set();
  return d;
}

bool compare(py::handle a, long b, int op) {
  // A rich comparison with the interpreter's semantics, so a huge int or a float like 44100.5 is
  // compared exactly rather than after narrowing to long.
  const int r = PyObject_RichCompareBool(a.ptr(), py::int_(b).ptr(), op);
  if (r < 0) throw py::error_already_set();
  return r == 1;
}

// x mod 360 with the interpreter's float semantics (result takes the divisor's sign).
double python_mod_360(double x) {
  // fmod takes the sign of the dividend, so a negative remainder is moved up by 360. For example,
  // -190 gives -190 + 360 = 170.
  double mod = std::fmod(x, 360.0);
  if (mod != 0.0) {
    if (mod < 0.0) mod += 360.0;
  } else {
    // A zero result is forced to +0.0, so -0.0 in gives 0.0 out.
    mod = std::copysign(0.0, 360.0);
  }
  return mod;
}

// round(x, 5): correctly rounded to 5 decimals, ties to even.
double round5(double x) {
  if (!std::isfinite(x)) return x;
  // 512 bytes fits the widest finite double printed with %.5f: 309 integer digits, a sign, a point
  // and 5 decimals.
  char text[512];
  std::snprintf(text, sizeof text, "%.5f", x);
  return std::strtod(text, nullptr);
}

// Views of a MeasuredSet, checked so that the synthesis reads only inside it.
struct CheckedSet {
  // The forcecast arrays hold converted copies when dtype or order differ. They must outlive the
  // raw pointers in view.
  py::array_t<double, py::array::c_style | py::array::forcecast> logs, delays, inverse;
  py::array_t<std::int64_t, py::array::c_style | py::array::forcecast> triangles;
  MeasuredView view;
};

CheckedSet check_set(const py::object& set) {
  const py::tuple t = py::reinterpret_borrow<py::tuple>(set);
  // The tuple check comes first and short-circuits, so size() is only read from a real tuple;
  // reinterpret_borrow does no checking of its own.
  if (!PyTuple_Check(set.ptr()) || t.size() != 5) throw py::value_error(kIntegrityFailed);
  CheckedSet c;
  c.logs = decltype(c.logs)::ensure(t[0]);
  c.delays = decltype(c.delays)::ensure(t[1]);
  c.triangles = decltype(c.triangles)::ensure(t[2]);
  c.inverse = decltype(c.inverse)::ensure(t[3]);
  if (!c.logs || !c.delays || !c.triangles || !c.inverse) throw py::value_error(kIntegrityFailed);
  // -1 marks a wrong rank, and the n > 0 and faces > 0 tests then reject it. The shapes required
  // are logs (n, 2, kBins), delays (n, 2), triangles (faces, 3) and inverse (faces, 3, 3).
  const py::ssize_t n = c.logs.ndim() == 3 ? c.logs.shape(0) : -1;
  const py::ssize_t faces = c.triangles.ndim() == 2 ? c.triangles.shape(0) : -1;
  const bool shapes = n > 0 && faces > 0 && c.logs.shape(1) == 2 && c.logs.shape(2) == kBins &&
                      c.delays.ndim() == 2 && c.delays.shape(0) == n && c.delays.shape(1) == 2 &&
                      c.triangles.shape(1) == 3 && c.inverse.ndim() == 3 &&
                      c.inverse.shape(0) == faces && c.inverse.shape(1) == 3 &&
                      c.inverse.shape(2) == 3;
  if (!shapes) throw py::value_error(kIntegrityFailed);
  // Every triangle vertex must index a measured point in [0, n), so synthesis can look up logs and
  // delays by vertex without further checks.
  const std::int64_t* tri = c.triangles.data();
  for (py::ssize_t i = 0; i < faces * 3; ++i)
    if (tri[i] < 0 || tri[i] >= n) throw py::value_error(kIntegrityFailed);
  c.view = MeasuredView{static_cast<std::size_t>(n),
                        static_cast<std::size_t>(faces),
                        c.logs.data(),
                        c.delays.data(),
                        tri,
                        c.inverse.data()};
  return c;
}

}  // namespace

py::array synthesise_hrir(py::handle subject, double itd, double spectral, double azimuth,
                          double elevation, py::handle rate) {
  if (!(compare(rate, kRateMin, Py_GE) && compare(rate, kRateMax, Py_LE)))
    throw py::value_error(kUnsupportedRate);
  // operator.index refuses floats, so 48000.0 fails with TypeError even though it is in range.
  const long rate_hz =
      py::reinterpret_borrow<py::int_>(py::module_::import("operator").attr("index")(rate))
          .cast<long>();

  // The lookup goes through global(), so the lru_cache wrapper of measured is used.
  const CheckedSet set = check_set(global("measured")(subject));
  const auto p = unit_vector(azimuth, elevation);

  py::array_t<double> result({py::ssize_t{2}, py::ssize_t{kResponseTaps}});
  try {
    synthesise(set.view, p, itd, spectral, result.mutable_data());
  } catch (const DelayOutOfRange& e) {
    throw py::value_error(e.what());
  }

  // Resampling is skipped at 48000 Hz. Otherwise the taps are multiplied by 48000/rate after
  // resample_poly, e.g. by 0.5 at 96000 Hz.
  if (rate_hz != kDatasetRateHz) {
    const long g = std::gcd(rate_hz, kDatasetRateHz);
    const long up = rate_hz / g;
    const long down = kDatasetRateHz / g;
    py::object filter = resampling_filter(up, down);
    py::object resampled = py::module_::import("scipy.signal")
                               .attr("resample_poly")(result, up, down, py::arg("axis") = 1,
                                                      py::arg("window") = filter);
    auto out = py::array_t<double, py::array::c_style | py::array::forcecast>::ensure(resampled);
    if (!out) throw py::error_already_set();
    double* d = out.mutable_data();
    for (py::ssize_t i = 0; i < out.size(); ++i)
      d[i] = d[i] * static_cast<double>(kDatasetRateHz) / static_cast<double>(rate_hz);
    result = out;
  }
  // The array is made read-only because _hrir is wrapped in lru_cache and hands the same array to
  // every caller; a write would alter later cached results.
  result.attr("setflags")(py::arg("write") = false);
  return result;
}

py::object hrir(py::handle candidate, py::handle azimuth, py::handle elevation, py::handle rate) {
  const py::tuple v = global("validate_candidate")(candidate);

  py::object sum =
      py::reinterpret_borrow<py::object>(azimuth) + py::reinterpret_borrow<py::object>(elevation);
  // The sum uses interpreter addition, so a non-number fails with TypeError. A NaN or infinity in
  // either angle makes the sum non-finite, including inf + -inf.
  if (!std::isfinite(as_double(sum))) throw py::value_error(kInvalidDirection);
  if (!(compare(elevation, -90, Py_GE) && compare(elevation, 90, Py_LE)))
    throw py::value_error(kInvalidDirection);

  // Wraps azimuth into [-180, 180). For example, 190 becomes (370 mod 360) - 180 = -170, and 180
  // becomes -180.
  const double wrapped = python_mod_360(as_double(azimuth) + 180.0) - 180.0;
  // Rounding to 5 decimals lets nearly equal directions share one _hrir cache entry.
  const double az = round5(wrapped);
  const double el = round5(as_double(elevation));
  // int() truncates a float rate, e.g. 48000.7 becomes 48000, before _hrir's stricter
  // operator.index sees it.
  PyObject* whole = PyNumber_Long(rate.ptr());
  if (whole == nullptr) throw py::error_already_set();
  py::object rate_int = py::reinterpret_steal<py::object>(whole);

  return global("_hrir")(v[0], v[1], v[2], az, el, rate_int);
}

}  // namespace corvane::listener_space
