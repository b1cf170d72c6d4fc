// Candidate EQ curves: content identity, envelope scaling, curve vectors, music
// summaries and listening contexts.
#include "learner.h"

#include <algorithm>
#include <charconv>
#include <cstring>
#include <utility>
#include <vector>
#include <cmath>
#include <cstdint>
#include <stdexcept>
#include <string>

namespace corvane::learner {

namespace {

// PyObject_Call needs a real dict for keywords, so any other mapping is first converted with
// dict(kwargs); a failure in either call raises the pending Python error.
py::object call_kwargs(py::handle callable, py::handle kwargs) {
  py::object mapping = py::reinterpret_borrow<py::object>(kwargs);
  if (!PyDict_Check(mapping.ptr()))
    mapping = py::reinterpret_steal<py::object>(
        PyObject_CallOneArg(reinterpret_cast<PyObject*>(&PyDict_Type), kwargs.ptr()));
  if (!mapping) throw py::error_already_set();
  py::tuple empty(0);
  PyObject* result = PyObject_Call(callable.ptr(), empty.ptr(), mapping.ptr());
  if (result == nullptr) throw py::error_already_set();
  return py::reinterpret_steal<py::object>(result);
}

// Shallow copy: nested values stay shared, so callers replace only top-level keys such as gain on
// the copy.
py::dict copy_dict(py::handle mapping) {
  PyObject* copy = PyObject_CallOneArg(reinterpret_cast<PyObject*>(&PyDict_Type), mapping.ptr());
  if (copy == nullptr) throw py::error_already_set();
  return py::reinterpret_steal<py::dict>(copy);
}

// Band(**band) for every band dictionary, in order.
py::list band_objects(py::handle bands) {
  py::object band = band_class();
  py::list objects;
  for (py::handle b : bands) objects.append(call_kwargs(band, b));
  return objects;
}

// Looked up once; release() keeps one reference for the life of the process, and each call borrows
// it.
py::object builtin_round() {
  static PyObject* round = [] {
    py::object r = py::module_::import("builtins").attr("round");
    return r.release().ptr();
  }();
  return py::reinterpret_borrow<py::object>(round);
}

// Parses the band JSON, evaluates the response on the frequency grid, then subtracts the mean and
// divides by 2.5 * sqrt(grid size / 24). Example: a 96-point grid gives a divisor of 5, so a point
// 3 dB above the mean becomes 0.6.
py::object curve_vector(const py::str& text) {
  py::object bands = module_global("json").attr("loads")(text);
  py::object frequency_grid = frequencies();
  py::object r = response_function()(band_objects(bands), frequency_grid);
  auto values = py::array_t<double, py::array::c_style | py::array::forcecast>::ensure(r);
  if (!values) throw py::error_already_set();
  const double mean = py::cast<double>(values.attr("mean")());
  const double divisor = 2.5 * std::sqrt(static_cast<double>(py::len(frequency_grid)) / 24.0);
  // The output keeps the shape of the response.
  py::array_t<double> out(values.request().shape);
  const auto n = values.size();
  const double* in = values.data();
  double* o = out.mutable_data();
  for (py::ssize_t i = 0; i < n; ++i) o[i] = (in[i] - mean) / divisor;
  return out;
}

// Welch power spectra are taken per channel and summed across channels, and the frequency axis is
// spaced evenly from 0 to rate/2 over the spectrum's length.
py::list audio_features(py::object data, py::object rate) {
  py::object numpy = module_global("numpy");
  py::object x = numpy.attr("asarray")(
      data, py::reinterpret_borrow<py::object>(reinterpret_cast<PyObject*>(&PyFloat_Type)));
  // Mono data becomes a single column, so axis 0 is always time.
  if (py::cast<int>(x.attr("ndim")) == 1) x = x.attr("reshape")(-1, 1);
  const py::ssize_t samples = py::cast<py::ssize_t>(x.attr("shape")[py::int_(0)]);
  py::tuple spectra = module_global("signal").attr("welch")(
      x, rate, py::arg("nperseg") = std::min<py::ssize_t>(samples, 4096), py::arg("axis") = 0);
  py::object p = spectra[1].attr("sum")(py::arg("axis") = 1);
  py::object f = numpy.attr("linspace")(0, rate / py::int_(2), py::len(p));
  // 1e-20 keeps silence from dividing by zero.
  const double total = py::cast<double>(p.attr("sum")()) + 1e-20;
  auto band_share = [&](double lo, double hi) {
    py::object mask = py::reinterpret_steal<py::object>(
                          PyObject_RichCompare(f.ptr(), py::float_(lo).ptr(), Py_GE)) &
                      py::reinterpret_steal<py::object>(
                          PyObject_RichCompare(f.ptr(), py::float_(hi).ptr(), Py_LT));
    return py::cast<double>(p[mask].attr("sum")()) / total;
  };
  const double low = band_share(30.0, 250.0);
  const double high = band_share(2500.0, 16000.0);
  const double rms = std::sqrt(py::cast<double>(numpy.attr("mean")(x * x)));
  const double peak = py::cast<double>(numpy.attr("max")(numpy.attr("abs")(x)));
  // log2 of the crest factor is floored at 0, since crest is raised to 1 first.
  const double crest = peak / (rms + 1e-12);
  const double log_crest =
      py::cast<double>(module_global("math").attr("log2")(crest > 1 ? crest : 1.0));
  // The clamp keeps NaN as NaN.
  auto clip = [](double v) { return std::isnan(v) ? v : std::clamp(v, -1.0, 1.0); };
  py::list result;
  // Example: a low share of 0.5 gives 0.3, a high share of 0.2 gives 0, and a crest of 8 (log2 of
  // 3) gives 0.
  result.append(clip((low - 0.35) * 2));
  result.append(clip((high - 0.2) * 3));
  result.append(clip(log_crest / 3 - 1));
  return result;
}

void def_identity(py::module_& m) {
  m.def(
      "identity", [](py::handle value) { return identity(value); }, py::arg("value"),
      "SHA-256 (64 hexadecimal digits) of the canonical JSON text of a value.");
}

void def_candidate(py::module_& m) {
  m.def(
      "candidate", [](py::handle bands, py::handle reason) { return candidate(bands, reason); },
      py::arg("bands"), py::arg("reason") = "generated",
      "A new candidate from bands, held within the envelope of LIMIT dB.");
}

void def_curve(py::module_& m) {
  m.def(
      "curve", [](py::handle c) -> py::object { return curve(c); }, py::arg("c"),
      "Normalised response (96 values) of a candidate; a cached array, not to be changed.");
}

// _curve is exported as lru_cache(maxsize=4096) over curve_vector. curve() calls it through the
// module global, so equal band lists share one cached array, and callers must not change it.
void def_curve_cache(py::module_& m) {
  py::cpp_function raw(&curve_vector, py::name("_curve"), py::scope(m), py::arg("bands"),
                       "Normalised response of a band list given as JSON text; cached.");
  m.attr("_curve") = module_global("lru_cache")(py::arg("maxsize") = 4096)(raw);
}

void def_audio_features(py::module_& m) {
  m.def("audio_features", &audio_features, py::arg("data"), py::arg("rate"),
        "[low, high, crest] of a piece of music, each within -1..1.");
}

void def_context(py::module_& m) {
  m.def(
      "context", [](py::handle source) { return context(source); }, py::arg("source"),
      "The listening context of a source (its id, level_context and audio_features).");
}

const Definition identity_def("identity", &def_identity);
const Definition candidate_def("candidate", &def_candidate);
const Definition curve_def("curve", &def_curve);
const Definition curve_cache_def("_curve", &def_curve_cache);
const Definition audio_features_def("audio_features", &def_audio_features);
const Definition context_def("context", &def_context);

}  // namespace

// ---- Canonical JSON text ------------------------------------------------------------

namespace {

constexpr int kJsonDepth = 256;  // deeper values (or cycles) are left to the json module

void append_text(PyObject* text, std::string& out) {
  const int kind = PyUnicode_KIND(text);
  const void* data = PyUnicode_DATA(text);
  const Py_ssize_t n = PyUnicode_GET_LENGTH(text);
  static const char* const hex = "0123456789abcdef";
  auto escape_unit = [&](Py_UCS4 u) {
    out += "\\u";
    out += hex[(u >> 12) & 0xF];
    out += hex[(u >> 8) & 0xF];
    out += hex[(u >> 4) & 0xF];
    out += hex[u & 0xF];
  };
  out += '"';
  // A pure-ASCII text with nothing to escape is copied in a single append.
  if (PyUnicode_IS_ASCII(text)) {
    const char* chars = static_cast<const char*>(data);
    Py_ssize_t plain = 0;
    while (plain < n && chars[plain] >= ' ' && chars[plain] <= '~' && chars[plain] != '\\' &&
           chars[plain] != '"')
      ++plain;
    if (plain == n) {
      out.append(chars, static_cast<size_t>(n));
      out += '"';
      return;
    }
  }
  for (Py_ssize_t i = 0; i < n; ++i) {
    const Py_UCS4 c = PyUnicode_READ(kind, data, i);
    if (c >= ' ' && c <= '~' && c != '\\' && c != '"') {
      out += static_cast<char>(c);
      continue;
    }
    switch (c) {
      case '\\':
        out += "\\\\";
        break;
      case '"':
        out += "\\\"";
        break;
      case '\b':
        out += "\\b";
        break;
      case '\f':
        out += "\\f";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      default:
        if (c >= 0x10000) {
          const Py_UCS4 v = c - 0x10000;
          escape_unit(0xD800 | ((v >> 10) & 0x3FF));
          escape_unit(0xDC00 | (v & 0x3FF));
        } else {
          escape_unit(c);
        }
    }
  }
  out += '"';
}

// repr(v) of a finite float: the shortest digits that read back to v, in fixed
// notation for decimal exponents -4 to 15 (with ".0" when whole), else as
// d.ddde+XX with at least two exponent digits.
void append_float(double v, std::string& out) {
  // Short decimals (most band values): the fewest decimals k <= 8 for which
  // round(v 10^k) / 10^k gives v back is the repr when no other k-decimal number
  // lies as close (|v| 10^k < 2^52: the spacing of doubles near v is below 10^-k).
  static constexpr double kPowers[] = {1e0, 1e1, 1e2, 1e3, 1e4, 1e5, 1e6, 1e7, 1e8};
  // Example: 0.1 fails at k = 0 and matches at k = 1 with m = 1, giving "0.1"; 12.5 matches at k =
  // 1 with m = 125, giving "12.5"; 3.0 matches at k = 0, giving "3.0".
  const double magnitude = std::fabs(v);
  if (magnitude >= 1e-4 && magnitude < 1e15) {
    for (int k = 0; k <= 8; ++k) {
      const double p = kPowers[k];
      const double scaled = magnitude * p;
      if (!(scaled < 4503599627370496.0)) break;  // 2^52
      const double m = std::round(scaled);
      if (m / p != magnitude) continue;
      char digits[24];
      const auto r = std::to_chars(digits, digits + sizeof digits, static_cast<long long>(m));
      const auto nd = static_cast<int>(r.ptr - digits);
      if (v < 0) out += '-';
      if (k == 0) {
        out.append(digits, static_cast<size_t>(nd));
        out += ".0";
      } else if (nd <= k) {
        out += "0.";
        out.append(static_cast<size_t>(k - nd), '0');
        out.append(digits, static_cast<size_t>(nd));
      } else {
        out.append(digits, static_cast<size_t>(nd - k));
        out += '.';
        out.append(digits + (nd - k), static_cast<size_t>(k));
      }
      return;
    }
  }
  char buf[40];
  // to_chars in scientific form yields the shortest digits that round-trip; they are regrouped
  // below into repr's layout.
  const auto r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
  const char* p = buf;
  if (*p == '-') {
    out += '-';
    ++p;
  }
  char digits[20];
  int nd = 0;
  for (; p < r.ptr && *p != 'e'; ++p)
    if (*p != '.') digits[nd++] = *p;
  int exponent = 0;
  std::from_chars(p + 1 + (p[1] == '+' ? 1 : 0), r.ptr, exponent);
  const int point = exponent + 1;  // digits are 0.d1d2... x 10^point
  // Example: 1e16 has point 17 and becomes "1e+16", and 1e-5 has point -4 and becomes "1e-05",
  // both as repr writes them.
  if (point > -4 && point <= 16) {
    if (point <= 0) {
      out += "0.";
      out.append(static_cast<size_t>(-point), '0');
      out.append(digits, static_cast<size_t>(nd));
    } else if (point >= nd) {
      out.append(digits, static_cast<size_t>(nd));
      out.append(static_cast<size_t>(point - nd), '0');
      out += ".0";
    } else {
      out.append(digits, static_cast<size_t>(point));
      out += '.';
      out.append(digits + point, static_cast<size_t>(nd - point));
    }
    return;
  }
  out += digits[0];
  if (nd > 1) {
    out += '.';
    out.append(digits + 1, static_cast<size_t>(nd - 1));
  }
  out += exponent < 0 ? "e-" : "e+";
  const int size = exponent < 0 ? -exponent : exponent;
  if (size < 10) out += '0';
  char e[8];
  const auto er = std::to_chars(e, e + sizeof e, size);
  out.append(e, er.ptr);
}

// Code-point order of two texts, as sorted() orders dictionary keys.
bool text_less(PyObject* a, PyObject* b) {
  // For one-byte texts a byte comparison is code-point order; when one text is a prefix of the
  // other, the shorter sorts first.
  if (PyUnicode_KIND(a) == PyUnicode_1BYTE_KIND && PyUnicode_KIND(b) == PyUnicode_1BYTE_KIND) {
    const Py_ssize_t na = PyUnicode_GET_LENGTH(a);
    const Py_ssize_t nb = PyUnicode_GET_LENGTH(b);
    const int c =
        std::memcmp(PyUnicode_DATA(a), PyUnicode_DATA(b), static_cast<size_t>(std::min(na, nb)));
    return c != 0 ? c < 0 : na < nb;
  }
  return PyUnicode_Compare(a, b) < 0;  // both are texts: no error
}

// Fast encoder for exact built-in types. It returns false, with out partly written, whenever
// json.dumps must decide: a subclass, an int outside long long, a non-finite float that is not
// allowed, a non-text key, depth 256 or any other type. Callers discard out on false.
bool encode(PyObject* value, bool allow_nan, std::string& out, int depth) {
  if (value == Py_None) {
    out += "null";
  } else if (value == Py_True) {
    out += "true";
  } else if (value == Py_False) {
    out += "false";
  } else if (PyUnicode_CheckExact(value)) {
    append_text(value, out);
  } else if (PyLong_CheckExact(value)) {
    int overflow = 0;
    const long long v = PyLong_AsLongLongAndOverflow(value, &overflow);
    // Overflowing ints go to json.dumps, which writes every digit.
    if (overflow != 0) return false;
    if (v == -1 && PyErr_Occurred()) {
      PyErr_Clear();
      return false;
    }
    char digits[24];
    const auto r = std::to_chars(digits, digits + sizeof digits, v);
    out.append(digits, r.ptr);
  } else if (PyFloat_CheckExact(value)) {
    const double v = PyFloat_AS_DOUBLE(value);
    if (!std::isfinite(v)) {
      if (!allow_nan) return false;  // the json module raises its own error
      // Same spellings as json.dumps with allow_nan.
      out += std::isnan(v) ? "NaN" : (v > 0 ? "Infinity" : "-Infinity");
      return true;
    }
    append_float(v, out);
  } else if (PyList_CheckExact(value) || PyTuple_CheckExact(value)) {
    if (depth >= kJsonDepth) return false;
    const bool list = PyList_CheckExact(value);
    const Py_ssize_t n = list ? PyList_GET_SIZE(value) : PyTuple_GET_SIZE(value);
    out += '[';
    for (Py_ssize_t i = 0; i < n; ++i) {
      if (i > 0) out.append(", ", 2);
      PyObject* item = list ? PyList_GET_ITEM(value, i) : PyTuple_GET_ITEM(value, i);
      if (!encode(item, allow_nan, out, depth + 1)) return false;
    }
    out += ']';
  } else if (PyDict_CheckExact(value)) {
    if (depth >= kJsonDepth) return false;
    // The members of every open dictionary share one scratch stack.
    static thread_local std::vector<std::pair<PyObject*, PyObject*>> scratch;
    const size_t begin = scratch.size();
    Py_ssize_t pos = 0;
    PyObject* key = nullptr;
    PyObject* item = nullptr;
    while (PyDict_Next(value, &pos, &key, &item)) {
      if (!PyUnicode_CheckExact(key)) {
        scratch.resize(begin);
        return false;
      }
      scratch.emplace_back(key, item);
    }
    const size_t end = scratch.size();
    // Code-point key order matches sort_keys=True; keys are unique, so an unstable sort is enough.
    std::sort(scratch.begin() + static_cast<std::ptrdiff_t>(begin), scratch.end(),
              [](const auto& a, const auto& b) { return text_less(a.first, b.first); });
    out += '{';
    bool ok = true;
    for (size_t m = begin; m < end && ok; ++m) {
      if (m > begin) out.append(", ", 2);
      append_text(scratch[m].first, out);
      out.append(": ", 2);
      ok = encode(scratch[m].second, allow_nan, out, depth + 1);
    }
    scratch.resize(begin);
    if (!ok) return false;
    out += '}';
  } else {
    return false;
  }
  return true;
}

}  // namespace

// Separators ", " and ": " and sorted keys follow json.dumps(sort_keys=True), so both paths give
// the same text for a value.
std::string canonical_json(py::handle value, bool allow_nan) {
  std::string out;
  if (encode(value.ptr(), allow_nan, out, 0)) return out;
  // Subclasses, huge integers, rejected numbers, deep nesting: the json module decides.
  py::object text = module_global("json").attr("dumps")(value, py::arg("sort_keys") = true,
                                                        py::arg("allow_nan") = allow_nan);
  return py::cast<std::string>(text);
}

std::string identity(py::handle value) {
  // The text goes to SHA-256 straight from a buffer kept per thread (a state's
  // whole history runs to megabytes): no new memory to fault in, no copy.
  static thread_local std::string buffer;
  buffer.clear();
  // With allow_nan false, the json fallback raises ValueError for NaN or infinity.
  if (!encode(value.ptr(), false, buffer, 0)) buffer = canonical_json(value, false);
  py::object view = py::reinterpret_steal<py::object>(
      PyMemoryView_FromMemory(buffer.data(), static_cast<Py_ssize_t>(buffer.size()), PyBUF_READ));
  if (!view) throw py::error_already_set();
  py::object digest = module_global("hashlib").attr("sha256")(view);
  // The view is released before the buffer can be reused or freed by a later call.
  view.attr("release")();
  // A buffer that grew past 64 MiB is freed after use, so one huge value does not keep its memory.
  if (buffer.capacity() > (std::size_t{64} << 20)) std::string().swap(buffer);
  return py::cast<std::string>(digest.attr("hexdigest")());
}

// Largest absolute response, as numpy's abs().max() gives it: an empty array raises numpy's own
// message, and the first NaN is returned at once, as NaN propagates through numpy's max.
double response_peak(py::handle band_objects_list, py::handle grid) {
  py::object r = response_function()(band_objects_list, grid);
  auto values = py::array_t<double, py::array::forcecast>::ensure(r);
  if (!values) throw py::error_already_set();
  if (values.size() == 0) {
    throw py::value_error("zero-size array to reduction operation maximum which has no identity");
  }
  py::array_t<double, py::array::c_style | py::array::forcecast> flat(values);
  const double* v = flat.data();
  double peak = 0.0;
  for (py::ssize_t i = 0; i < flat.size(); ++i) {
    const double a = std::fabs(v[i]);
    if (std::isnan(a)) return a;
    peak = std::max(peak, a);
  }
  return peak;
}

// Band objects become dictionaries through to_dict, and other entries are shallow-copied. The
// response is then checked on the envelope grid at most five times, each time scaling every gain
// by LIMIT/peak * 0.995. Example: a peak of 1.2 * LIMIT scales gains by about 0.829.
py::dict candidate(py::handle bands_in, py::handle reason) {
  py::object band = band_class();
  py::list bands;
  for (py::handle b : bands_in) {
    const int is_band = PyObject_IsInstance(b.ptr(), band.ptr());
    if (is_band < 0) throw py::error_already_set();
    if (is_band) {
      bands.append(b.attr("to_dict")());
    } else {
      bands.append(copy_dict(b));
    }
  }

  const py::float_ limit(kLimit);
  const py::float_ shrink(0.995);
  for (int attempt = 0; attempt < 5; ++attempt) {
    const double peak = response_peak(band_objects(bands), envelope_grid());
    if (peak <= kLimit + 1e-6) break;
    const py::float_ peak_value(peak);
    py::list scaled;
    for (py::handle b : bands) {
      py::dict copy = copy_dict(b);
      py::object gain = get_item(b, "gain");
      copy["gain"] = gain * limit / peak_value * shrink;
      scaled.append(copy);
    }
    bands = scaled;
  }

  py::object round = builtin_round();
  const py::float_ smallest(1e-7);
  py::list kept;
  for (py::handle b : bands) {
    py::object gain = get_item(b, "gain");
    // Bands with |gain| at or below 1e-7 are dropped; the rest are rounded (gain to 6, frequency
    // to 4, q to 5 decimals).
    const int keep = PyObject_RichCompareBool(
        py::reinterpret_steal<py::object>(PyNumber_Absolute(gain.ptr())).ptr(), smallest.ptr(),
        Py_GT);
    if (keep < 0) throw py::error_already_set();
    if (!keep) continue;
    py::dict copy = copy_dict(b);
    copy["gain"] = round(gain, 6);
    copy["frequency"] = round(get_item(b, "frequency"), 4);
    copy["q"] = round(get_item(b, "q"), 5);
    kept.append(copy);
  }

  py::dict result;
  // The first 20 hex digits of the hash of the rounded bands; reason is not hashed, so equal bands
  // get one id whatever the reason.
  result["id"] = identity(kept).substr(0, 20);
  result["bands"] = kept;
  result["reason"] = reason;
  return result;
}

// Same default reason as the Python binding.
py::dict candidate(py::handle bands) { return candidate(bands, py::str("generated")); }

py::array_t<double> curve(py::handle c) {
  // allow_nan is true here, so bands holding NaN still get a key.
  const std::string key = canonical_json(get_item(c, "bands"), true);
  py::object text = py::reinterpret_steal<py::object>(
      PyUnicode_FromStringAndSize(key.data(), static_cast<Py_ssize_t>(key.size())));
  if (!text) throw py::error_already_set();
  py::object vector = module_global("_curve")(text);
  return py::reinterpret_borrow<py::array_t<double>>(vector);
}

// track is str(id), level defaults to "comfortable", and audio is copied into a new list, so
// changes to the result do not reach the source.
py::dict context(py::handle source) {
  py::dict result;
  result["track"] = py::str(get_item(source, "id"));
  py::object get = py::reinterpret_borrow<py::object>(source).attr("get");
  result["level"] = get("level_context", "comfortable");
  py::list zeros;
  for (int i = 0; i < 3; ++i) zeros.append(0.0);
  py::object audio = get("audio_features", zeros);
  PyObject* copy = PySequence_List(audio.ptr());
  if (copy == nullptr) throw py::error_already_set();
  result["audio"] = py::reinterpret_steal<py::list>(copy);
  return result;
}

}  // namespace corvane::learner
