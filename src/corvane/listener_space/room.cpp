// Room values and modes, room responses (direct sound, six wall images, 24 late
// reflections, end fade), listening-test stimuli and probes.
#include "bindings.h"
#include "directions.h"
#include "py_values.h"
#include "recent_objects.h"
#include "room_model.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>
#include <numbers>
#include <string>
#include <vector>

namespace corvane::listener_space {
namespace {

// First-order Butterworth low-pass designs (second-order sections) for the few
// most recent (cut-off, rate) pairs; a room response needs two, and the
// responses of one kernel set share them.
py::object low_pass_design(double cutoff, double rate) {
  // Up to eight designs are kept, keyed on exact (cut-off, rate) double values.
  static auto* designs = new RecentObjects<std::pair<double, double>, 8>();
  return designs->get({cutoff, rate}, [&] {
    return py::module_::import("scipy.signal")
        .attr("butter")(1, cutoff, py::arg("fs") = rate, py::arg("output") = "sos");
  });
}

// The 24 late-reflection directions (azimuth, elevation): uniform draws from a
// generator seeded with 17034, azimuth then elevation for each reflection. A
// fixed table, drawn once per process.
const std::array<std::array<double, 2>, kLateCount>& late_directions() {
  static std::array<std::array<double, 2>, kLateCount> table{};
  static bool ready = false;
  // The draws go into a temporary and ready is set last, so an exception mid-draw leaves the table
  // unset and it is drawn again on the next call.
  if (!ready) {
    py::object rng = py::module_::import("numpy").attr("random").attr("default_rng")(kLateSeed);
    py::object uniform = rng.attr("uniform");
    std::array<std::array<double, 2>, kLateCount> drawn{};
    for (auto& d : drawn) {
      // Azimuths are drawn from [-180, 180) and elevations from [-55, 65), alternating per
      // reflection so the generator's order is fixed.
      d[0] = uniform(-180, 180).cast<double>();
      d[1] = uniform(-55, 65).cast<double>();
    }
    table = drawn;
    ready = true;
  }
  return table;
}

// A head response as (2, taps) float64.
DoubleArray head_response(py::object response) {
  DoubleArray h = as_doubles(response);
  // The response must have two rows and at least one tap.
  if (h.ndim() != 2 || h.shape(0) != 2 || h.shape(1) < 1)
    throw py::value_error("A head response must hold two rows of taps.");
  return h;
}

// Both ears of every response low-passed with one sosfilt call over a zero-padded
// stack (2 rows per response). The filter is causal, so the padding changes no
// tap of a shorter response; each row is filtered as it would be on its own.
DoubleArray low_passed(const std::vector<DoubleArray>& responses, const py::object& sos) {
  py::ssize_t longest = 0;
  for (const auto& r : responses) longest = std::max(longest, r.shape(1));
  const auto rows = static_cast<py::ssize_t>(2 * responses.size());
  py::array_t<double> stack({rows, longest});
  double* s = stack.mutable_data();
  std::fill(s, s + rows * longest, 0.0);
  for (std::size_t i = 0; i < responses.size(); ++i) {
    const py::ssize_t taps = responses[i].shape(1);
    // Response i, ear e goes to stack row 2i+e, left-aligned with zeros after its own taps.
    for (py::ssize_t ear = 0; ear < 2; ++ear)
      std::memcpy(s + (2 * static_cast<py::ssize_t>(i) + ear) * longest,
                  responses[i].data() + ear * taps,
                  static_cast<std::size_t>(taps) * sizeof(double));
  }
  DoubleArray out = as_doubles(
      py::module_::import("scipy.signal").attr("sosfilt")(sos, stack, py::arg("axis") = -1));
  return out;
}

// NumPy's pairwise summation of a contiguous run (blocks of 128, eight lanes).
double pairwise_sum(const double* a, std::size_t n) {
  if (n < 8) {
    // Starting from -0.0 makes a sum of only negative zeros come out as -0.0.
    double s = -0.0;
    for (std::size_t i = 0; i < n; ++i) s += a[i];
    return s;
  }
  if (n <= 128) {
    double r[8];
    for (int k = 0; k < 8; ++k) r[k] = a[k];
    std::size_t i = 8;
    // Eight lane accumulators cover whole blocks of 8, and the remainder of fewer than 8 values is
    // added afterwards.
    for (; i < n - (n % 8); i += 8)
      for (int k = 0; k < 8; ++k) r[k] += a[i + static_cast<std::size_t>(k)];
    double s = ((r[0] + r[1]) + (r[2] + r[3])) + ((r[4] + r[5]) + (r[6] + r[7]));
    for (; i < n; ++i) s += a[i];
    return s;
  }
  std::size_t half = n / 2;
  // The split point is rounded down to a multiple of 8. For example, n = 300 splits into 144 and
  // 156, and each half is split again since both exceed 128.
  half -= half % 8;
  return pairwise_sum(a, half) + pairwise_sum(a + half, n - half);
}

// sqrt(mean(x**2)) as NumPy computes it.
double rms(const double* x, std::size_t n) {
  std::vector<double> squares(n);
  for (std::size_t i = 0; i < n; ++i) squares[i] = x[i] * x[i];
  return std::sqrt(pairwise_sum(squares.data(), n) / static_cast<double>(n));
}

// The room model's arithmetic, whose nearest() of a NaN or an infinity fails with
// the interpreter's error for round().
template <class Step>
auto room_model_step(Step&& step) {
  try {
    return step();
  } catch (const NotAnInteger& e) {
    // An infinity maps to OverflowError and a NaN to ValueError, as round() does.
    PyErr_SetString(e.infinite() ? PyExc_OverflowError : PyExc_ValueError, e.what());
    throw py::error_already_set();
  }
}

long small_mod(const py::object& value, long divisor) {
  // Uses the interpreter's %, so a negative seed gives a non-negative remainder, e.g. -1 % 4 = 3.
  return value.attr("__mod__")(divisor).cast<long>();
}

}  // namespace

py::dict room_values(py::handle room, py::handle mode) {
  py::object defaults = global("DEFAULT_ROOM");
  // Copies DEFAULT_ROOM so the module's default is never changed.
  py::dict values = py::module_::import("builtins").attr("dict")(defaults);
  // A falsy room such as None or {} keeps the defaults. Extra keys from the update are kept but
  // not checked.
  if (truthy(room) && PyDict_Update(values.ptr(), room.ptr()) < 0) throw py::error_already_set();

  const int known = PySequence_Contains(global("MODES").ptr(), mode.ptr());
  if (known < 0) throw py::error_already_set();
  if (known == 0) throw py::value_error(kUnknownMode);

  // Only the default keys are checked and stored back as floats, each within [0, 1].
  for (py::handle key : defaults) {
    const double v = to_float(values[key]);
    if (!std::isfinite(v) || v < 0.0 || v > 1.0) throw py::value_error(kInvalidRoom);
    values[key] = v;
  }

  // With the defaults, focus gives ambience 0.088 and music gives 0.242. Cinema gives size 0.6 and
  // ambience 0.264, while a size of 0.9 would reach 1.05 and be stored as int 1.
  if (equal(mode, py::str("focus"))) {
    values["ambience"] = to_float(values["ambience"]) * 0.4;
  } else if (equal(mode, py::str("music"))) {
    const double a = to_float(values["ambience"]) * 1.1;
    values["ambience"] = a < 0.55 ? a : 0.55;
  } else if (equal(mode, py::str("cinema"))) {
    const double s = to_float(values["size"]) + 0.15;
    if (s < 1.0)
      values["size"] = s;
    else
      values["size"] = py::int_(1);
    const double a = to_float(values["ambience"]) * 1.2;
    values["ambience"] = a < 0.6 ? a : 0.6;
  }
  return values;
}

py::object room_ir(py::handle candidate_json, py::handle azimuth, py::handle elevation,
                   py::handle rate, py::handle room_json) {
  py::object loads = py::module_::import("json").attr("loads");
  // The JSON texts come from source_ir and are parsed back into the candidate and room.
  py::object candidate = loads(candidate_json);
  py::object room = loads(room_json);
  py::object hrir = global("hrir");
  const auto rate_object = py::reinterpret_borrow<py::object>(rate);

  const DoubleArray direct = head_response(hrir(candidate, azimuth, elevation, rate_object));
  const double rate_hz = to_float(rate);
  const long direct_taps = static_cast<long>(direct.shape(1));
  // The room response is at least as long as the direct sound and at least response_taps(rate),
  // within kFilterBudget.
  const long count = std::max(direct_taps, response_taps(rate_hz));
  if (count > kFilterBudget) throw py::value_error(kRoomBudget);

  py::array_t<double> result({py::ssize_t{2}, static_cast<py::ssize_t>(count)});
  double* out = result.mutable_data();
  std::fill(out, out + 2 * count, 0.0);
  // The direct sound is copied to the start of each ear's zeroed row.
  for (long ear = 0; ear < 2; ++ear)
    std::memcpy(out + ear * count, direct.data() + ear * direct_taps,
                static_cast<std::size_t>(direct_taps) * sizeof(double));

  RoomShape shape;
  shape.ambience = to_float(room["ambience"]);
  // With no ambience only the direct sound is returned, also read-only since _room_ir is cached;
  // size and warmth are never read.
  if (shape.ambience <= 0.0) {
    result.attr("setflags")(py::arg("write") = false);
    return result;
  }
  shape.size = to_float(room["size"]);
  shape.warmth = to_float(room["warmth"]);

  const auto add_all = [&](const std::vector<DoubleArray>& responses, const DoubleArray& filtered,
                           auto delay_of, auto gain_of) {
    // The stride is the padded width of the filtered stack. Only each response's own first taps
    // are added, delayed and scaled.
    const long stride = static_cast<long>(filtered.shape(1));
    for (std::size_t i = 0; i < responses.size(); ++i) {
      const long taps = static_cast<long>(responses[i].shape(1));
      for (long ear = 0; ear < 2; ++ear)
        add_delayed(out + ear * count, count,
                    filtered.data() + (2 * static_cast<long>(i) + ear) * stride, taps, delay_of(i),
                    gain_of(i));
    }
  };

  // First-order wall images.
  const auto source = unit_vector(to_float(azimuth), to_float(elevation));
  const auto images = room_model_step([&] { return image_sources(source, shape, rate_hz); });
  std::vector<DoubleArray> reflections;
  for (const ImageSource& image : images) {
    // Each wall image is heard from the direction of its own position, so it gets its own head
    // response.
    const auto angles = angles_of(image.position);
    reflections.push_back(head_response(hrir(candidate, angles[0], angles[1], rate_object)));
  }
  add_all(
      reflections, low_passed(reflections, low_pass_design(image_cutoff(shape.warmth), rate_hz)),
      [&](std::size_t i) { return images[i].delay; },
      [&](std::size_t i) { return images[i].gain; });

  // Late reflections from their fixed directions; those arriving within the
  // end margin are left out.
  const auto& directions = late_directions();
  std::vector<LateTiming> timings;
  std::vector<DoubleArray> late;
  for (int i = 0; i < kLateCount; ++i) {
    const LateTiming t = room_model_step([&] { return late_timing(i, shape, rate_hz); });
    // timings and late are appended together, so index i matches between them in add_all.
    if (t.delay >= count - kLateEndMargin) continue;
    timings.push_back(t);
    late.push_back(head_response(hrir(candidate, directions[static_cast<std::size_t>(i)][0],
                                      directions[static_cast<std::size_t>(i)][1], rate_object)));
  }
  if (!late.empty())
    add_all(
        late, low_passed(late, low_pass_design(late_cutoff(shape.warmth), rate_hz)),
        [&](std::size_t i) { return timings[i].delay; },
        [&](std::size_t i) { return timings[i].gain; });

  // The fade never spans more than the taps that follow the direct sound.
  const long fade = std::min(count - direct_taps, fade_taps(rate_hz));
  for (long ear = 0; ear < 2; ++ear) fade_out(out + ear * count, count, fade);
  result.attr("setflags")(py::arg("write") = false);
  return result;
}

py::object source_ir(py::handle candidate, py::handle azimuth, py::handle elevation,
                     py::handle rate, py::handle room) {
  py::object values = global("room_values")(room);
  py::object dumps = py::module_::import("json").attr("dumps");
  py::object candidate_json = dumps(candidate, py::arg("sort_keys") = true);
  // Angles become floats and the rate is truncated with int(), so 30 and 30.0 share one cache key.
  const py::float_ az(to_float(azimuth));
  const py::float_ el(to_float(elevation));
  py::object rate_int = to_int(rate);
  py::object room_json = dumps(values, py::arg("sort_keys") = true);
  return global("_room_ir")(candidate_json, az, el, rate_int, room_json);
}

py::array_t<double> stimulus(py::handle seed, py::handle rate, py::handle duration) {
  const py::object seed_int = to_int(seed);
  py::object rng = py::module_::import("numpy").attr("random").attr("default_rng")(seed_int);
  const double rate_hz = to_float(rate);
  const double seconds = to_float(duration);
  // round() makes the length exact, e.g. 0.75 s at 48000 Hz is 36000 samples.
  py::object n = python_round(seconds * rate_hz);
  py::object noise = rng.attr("normal")(py::arg("size") = n);

  py::module_ signal = py::module_::import("scipy.signal");
  // The upper edge is min(0.43·rate, 15500): 15500 at 48000 Hz, but 13760 at 32000 Hz.
  const double upper = std::min(rate_hz * 0.43, 15500.0);
  py::object sos =
      signal.attr("butter")(3, py::make_tuple(250.0, upper), py::arg("btype") = "bandpass",
                            py::arg("fs") = rate_hz, py::arg("output") = "sos");
  py::array_t<double> x = as_doubles(signal.attr("sosfilt")(sos, noise));
  const auto size = static_cast<std::size_t>(x.size());
  if (size == 0) return x;

  double* s = x.mutable_data();
  // The ripple frequency is 6 to 9 Hz chosen by seed % 4, e.g. seed 5 gives 7 Hz.
  const double ripple = static_cast<double>(small_mod(seed_int, 4) + 6);
  const double w = 2.0 * std::numbers::pi * ripple;
  for (std::size_t k = 0; k < size; ++k) {
    const double t = static_cast<double>(k) / rate_hz;
    const double position = std::clamp(t / seconds, 0.0, 1.0);
    const double c = std::cos(w * t);
    // The envelope is sqrt(sin(π·position)), rising from zero at both ends, times a ripple between
    // 0.6 and 1.0.
    s[k] = s[k] * (std::sqrt(std::sin(std::numbers::pi * position)) * (0.6 + 0.4 * (c * c)));
  }
  // The floor of 1e-12 avoids division by zero for silent noise. The burst is then set to RMS
  // 0.045.
  const double level = std::max(rms(s, size), 1e-12);
  for (std::size_t k = 0; k < size; ++k) s[k] = (s[k] / level) * 0.045;
  return x;
}

py::array_t<float> render_probe(py::handle candidate, py::handle target, py::handle seed,
                                py::handle rate, py::handle room) {
  py::object dry = global("stimulus")(seed, rate);
  PyObject* pair = PySequence_Tuple(target.ptr());
  if (pair == nullptr) throw py::error_already_set();
  const auto angles = py::reinterpret_steal<py::tuple>(pair);
  // The messages match the interpreter's errors for unpacking into two names.
  if (angles.size() != 2) {
    const std::string found = std::to_string(angles.size());
    throw py::value_error(angles.size() > 2
                              ? "too many values to unpack (expected 2)"
                              : "not enough values to unpack (expected 2, got " + found + ")");
  }
  py::object h = global("source_ir")(candidate, angles[0], angles[1], rate, room);
  // Checks only the shape; the response object itself is what gets indexed below.
  head_response(h);

  py::object fftconvolve = py::module_::import("scipy.signal").attr("fftconvolve");
  // Full convolution, so each ear is len(dry) + taps - 1 frames long.
  const DoubleArray left = as_doubles(fftconvolve(dry, h[py::int_(0)]));
  const DoubleArray right = as_doubles(fftconvolve(dry, h[py::int_(1)]));
  const auto frames = static_cast<std::size_t>(left.size());
  if (left.ndim() != 1 || right.ndim() != 1 || static_cast<std::size_t>(right.size()) != frames)
    throw py::value_error("A probe needs two responses of equal length.");

  std::vector<double> out(2 * frames);
  for (std::size_t k = 0; k < frames; ++k) {
    out[2 * k] = left.data()[k];
    out[2 * k + 1] = right.data()[k];
  }
  const double gain =
      std::pow(10.0, static_cast<double>(small_mod(to_int(seed), 5) - 2) * 0.35 / 20.0);
  const double energy = std::max(rms(out.data(), out.size()), 1e-12);
  const double scale = (0.027 / energy) * gain;
  double peak = 0.0;
  for (double& v : out) {
    v = v * scale;
    peak = std::max(peak, std::fabs(v));
  }
  // The peak is checked after levelling to RMS 0.027 times the gain.
  if (peak > 0.7) throw py::value_error(kHeadroom);

  const double rate_hz = to_float(rate);
  // Silence of 0.18 s before and 0.2 s after the probe, i.e. 8640 and 9600 frames at 48000 Hz.
  const auto before = static_cast<std::size_t>(std::max(0L, nearest(0.18 * rate_hz)));
  const auto after = static_cast<std::size_t>(std::max(0L, nearest(0.2 * rate_hz)));
  const std::size_t total = before + frames + after;
  py::array_t<float> probe({static_cast<py::ssize_t>(total), py::ssize_t{2}});
  float* p = probe.mutable_data();
  std::fill(p, p + 2 * total, 0.0f);
  // The interleaved left/right pairs match the C layout of (total, 2), starting at frame before.
  for (std::size_t i = 0; i < out.size(); ++i) p[2 * before + i] = static_cast<float>(out[i]);
  return probe;
}

}  // namespace corvane::listener_space
