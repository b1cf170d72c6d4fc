// The anchored random-Fourier-feature map: 112 numbers per candidate in a
// listening context, every one exactly 0 for the flat curve.
#include "learner.h"

#include "common/vector_levels.h"

#include <array>
#include <cmath>
#include <cstdint>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

namespace corvane::learner {

namespace {

// The track part takes the 12 track-embedding numbers. The situation part takes 5: the three
// default audio numbers plus the two numbers of a level code.
constexpr int kTrackWidth = 12;
constexpr int kSituationWidth = 5;

// One block of random Fourier features. Feature j is s*(cos(x·W[:,j] + b[j]) − cos(anchor·W[:,j] +
// b[j])), with the inputs x being the curve followed by this part's context numbers.
struct Part {
  int width = 0;          // input numbers per row
  int count = 0;          // features of this part
  std::vector<double> w;  // width x count, row-major
  std::vector<double> b;  // count
  double s = 0.0;         // output scale
};

// acc += x W over the first n inputs (W row-major, count columns), in ascending
// input order; every column is its own sum, so vector width does not change it.
CORVANE_VECTOR_BODY void sum_inputs_body(const double* x, size_t n, const double* w,
                                         size_t count, double* __restrict acc) {
  // Each input row is added into every column before the next input, so each column sums its
  // inputs in ascending order. The 4-wide inner loop only splits columns and never reorders a
  // column's terms.
  for (size_t r = 0; r < n; ++r) {
    const double ak = x[r];
    const double* __restrict row = w + r * count;
    size_t j = 0;
    for (; j + 4 <= count; j += 4) {
#pragma GCC ivdep
      for (size_t q = 0; q < 4; ++q) acc[j + q] += ak * row[j + q];
    }
    for (; j < count; ++j) acc[j] += ak * row[j];
  }
}

CORVANE_VECTOR_VARIANTS(sum_inputs, sum_inputs_body,
                        (const double* x, size_t n, const double* w, size_t count,
                         double* __restrict acc),
                        (x, n, w, count, acc))

class Features {
 public:
  // The map is fixed by the seeded generator. For each part in order, W is drawn and then b, so
  // every construction gives the same numbers. Changing the order, a width or a count changes
  // every feature. The counts 48+32+32 make the 112 columns. The scale is e.g. 1.4*sqrt(2/48) ≈
  // 0.286 for the first part.
  Features() {
    py::object numpy = module_global("numpy");
    py::object rng = numpy.attr("random").attr("default_rng")(507819);
    const int n = static_cast<int>(py::len(frequencies()));
    const double two_pi = 2 * py::cast<double>(module_global("math").attr("pi"));
    const std::array<std::array<double, 3>, 3> settings{{
        {static_cast<double>(n), 48, 1.4},
        {static_cast<double>(n + kTrackWidth), 32, 1.0},
        {static_cast<double>(n + kSituationWidth), 32, 0.6},
    }};
    for (size_t i = 0; i < settings.size(); ++i) {
      const int width = static_cast<int>(settings[i][0]);
      const int count = static_cast<int>(settings[i][1]);
      py::object w = rng.attr("normal")(0, 0.32, py::make_tuple(width, count));
      py::object b = rng.attr("uniform")(0, two_pi, count);
      const double s = settings[i][2] * std::sqrt(2.0 / count);
      // The numpy arrays are kept for the parts property, and native copies of the same draws feed
      // the row computation.
      parts_list_.append(py::make_tuple(w, b, s));

      Part& part = parts_[i];
      part.width = width;
      part.count = count;
      part.s = s;
      auto wa = py::array_t<double, py::array::c_style | py::array::forcecast>::ensure(w);
      auto ba = py::array_t<double, py::array::c_style | py::array::forcecast>::ensure(b);
      part.w.assign(wa.data(), wa.data() + wa.size());
      part.b.assign(ba.data(), ba.data() + ba.size());
    }
    curve_width_ = n;
  }

  py::list parts() const { return parts_list_; }

  py::array_t<double> operator()(py::handle candidates, py::handle ctx) const {
    Batch batch(*this, candidates);
    py::array_t<double> out(
        {static_cast<py::ssize_t>(batch.size()), static_cast<py::ssize_t>(kFeatureCount)});
    batch.rows(ctx, out.mutable_data());
    return out;
  }

  // The candidates' curves, looked up once, and the part of each projection that
  // does not depend on the context (the sums over the 96 curve inputs come first).
  class Batch {
   public:
    // A Batch holds a reference to its Features, so it must not outlive the map.
    Batch(const Features& features, py::handle candidates) : features_(features) {
      for (py::handle c : candidates) curves_.push_back(curve(c));
    }

    std::size_t size() const { return curves_.size(); }

    // FEATURES(candidates, ctx), written row by row into out (size() x 112).
    void rows(py::handle ctx, double* out) {
      // An empty candidate list, or audio numbers whose count does not fit the third part's width,
      // raises errors worded like numpy's matmul errors.
      const Situation situation = features_.situation(ctx);
      const auto k = curves_.size();
      if (k == 0) {
        throw py::value_error(
            "matmul: Input operand 0 does not have enough dimensions "
            "(the candidate list is empty)");
      }
      const int n = features_.curve_width_;
      const std::array<int, 3> extra_width{0, kTrackWidth,
                                           static_cast<int>(situation.values.size())};
      for (size_t p = 0; p < features_.parts_.size(); ++p) {
        if (n + extra_width[p] != features_.parts_[p].width) {
          throw py::value_error(
              "matmul: Input operand 1 has a mismatch in its core dimension 0 "
              "(the context's audio numbers do not fit the feature map)");
        }
      }
      // The curve sums are computed only on the first call. Later contexts reuse them and add only
      // their own context terms.
      prepare();
      const std::array<const double*, 3> extra{nullptr, situation.track.data(),
                                               situation.values.data()};
      std::vector<double> anchor_cos;
      std::vector<double> acc;
      int offset = 0;
      for (size_t p = 0; p < features_.parts_.size(); ++p) {
        const Part& part = features_.parts_[p];
        const auto count = static_cast<size_t>(part.count);
        // The first part has no context inputs, so its finished rows are copied unchanged.
        if (p == 0) {
          for (size_t i = 0; i < k; ++i)
            std::copy(first_part_.begin() + static_cast<std::ptrdiff_t>(i * count),
                      first_part_.begin() + static_cast<std::ptrdiff_t>((i + 1) * count),
                      out + i * kFeatureCount);
          offset += part.count;
          continue;
        }
        // The anchor's curve inputs are zeros: their products add up to +0.
        anchor_cos.resize(count);
        // The anchor is the all-zero curve in this context. Its sum is just the context terms,
        // added in the same order as for each candidate below, so a candidate with a zero curve
        // gets exactly the same argument and a feature of exactly 0.
        acc.assign(count, 0.0);
        for (int e = 0; e < extra_width[p]; ++e) {
          const double ak = extra[p][e];
          const double* w = part.w.data() + static_cast<size_t>(n + e) * count;
          for (size_t j = 0; j < count; ++j) acc[j] += ak * w[j];
        }
        for (size_t j = 0; j < count; ++j) anchor_cos[j] = std::cos(acc[j] + part.b[j]);
        acc.resize(count);
        // Each candidate starts from its precomputed curve sums, then adds the context terms. This
        // is the same order as one sum over the whole input row.
        for (size_t i = 0; i < k; ++i) {
          std::copy(base_[p].begin() + static_cast<std::ptrdiff_t>(i * count),
                    base_[p].begin() + static_cast<std::ptrdiff_t>((i + 1) * count), acc.begin());
          for (int e = 0; e < extra_width[p]; ++e) {
            const double ak = extra[p][e];
            const double* w = part.w.data() + static_cast<size_t>(n + e) * count;
            for (size_t j = 0; j < count; ++j) acc[j] += ak * w[j];
          }
          // Columns 0–47 hold the first part, 48–79 the track part and 80–111 the situation part.
          double* dst = out + i * kFeatureCount + offset;
          for (size_t j = 0; j < count; ++j)
            dst[j] = (std::cos(acc[j] + part.b[j]) - anchor_cos[j]) * part.s;
        }
        offset += part.count;
      }
    }

   private:
    // Sums over the curve inputs of every part, and the finished first part (it
    // has no context inputs); done once, on the first context.
    void prepare() {
      if (prepared_) return;
      const int n = features_.curve_width_;
      const auto k = curves_.size();
      // Inside a FeatureMemo scope, the curve sums are cached by array pointer. Each entry holds
      // its curve array, so that pointer cannot be reused by another array while the entry exists.
      FeatureMemo::Store* memo = FeatureMemo::active();
      for (size_t p = 0; p < features_.parts_.size(); ++p)
        base_[p].assign(k * static_cast<size_t>(features_.parts_[p].count), 0.0);
      const Part& first = features_.parts_[0];
      const auto first_count = static_cast<size_t>(first.count);
      first_part_.resize(k * first_count);
      // Part 1: its anchor row is all zeros, so its anchor sums are +0.
      std::vector<double> anchor_cos(first_count);
      for (size_t j = 0; j < first_count; ++j) anchor_cos[j] = std::cos(0.0 + first.b[j]);
      for (size_t i = 0; i < k; ++i) {
        const auto& c = curves_[i];
        if (c.ndim() != 1 || c.shape(0) != n) {
          throw py::value_error("a curve vector has the wrong length");
        }
        FeatureMemo::Sums* known = nullptr;
        if (memo != nullptr) {
          const auto found = memo->sums.find(c.ptr());
          if (found != memo->sums.end()) known = &found->second;
        }
        if (known == nullptr) {
          FeatureMemo::Sums made;
          // The sums of all three parts are stored back to back (48, then 32, then 32), and the
          // loop below slices them in the same order.
          made.curve = c;
          auto contiguous =
              py::array_t<double, py::array::c_style | py::array::forcecast>::ensure(c);
          const double* x = contiguous.data();
          for (size_t p = 0; p < features_.parts_.size(); ++p) {
            const Part& part = features_.parts_[p];
            const auto count = static_cast<size_t>(part.count);
            std::vector<double> acc(count, 0.0);
            sum_inputs(x, static_cast<size_t>(n), part.w.data(), count, acc.data());
            made.sums.insert(made.sums.end(), acc.begin(), acc.end());
          }
          made.first.resize(first_count);
          for (size_t j = 0; j < first_count; ++j)
            made.first[j] = (std::cos(made.sums[j] + first.b[j]) - anchor_cos[j]) * first.s;
          // Without a memo, scratch_ is overwritten for each candidate. That works because its
          // contents are copied out right below, before the next candidate.
          if (memo == nullptr) {
            scratch_ = std::move(made);
            known = &scratch_;
          } else {
            // Pointers to unordered_map values stay valid across rehashing, so known stays usable
            // after later insertions.
            known = &memo->sums.emplace(c.ptr(), std::move(made)).first->second;
          }
        }
        size_t offset = 0;
        for (size_t p = 0; p < features_.parts_.size(); ++p) {
          const auto count = static_cast<size_t>(features_.parts_[p].count);
          std::copy(known->sums.begin() + static_cast<std::ptrdiff_t>(offset),
                    known->sums.begin() + static_cast<std::ptrdiff_t>(offset + count),
                    base_[p].begin() + static_cast<std::ptrdiff_t>(i * count));
          offset += count;
        }
        std::copy(known->first.begin(), known->first.end(),
                  first_part_.begin() + static_cast<std::ptrdiff_t>(i * first_count));
      }
      prepared_ = true;
    }

    const Features& features_;
    std::vector<py::array_t<double>> curves_;
    bool prepared_ = false;
    std::array<std::vector<double>, 3> base_;
    std::vector<double> first_part_;
    FeatureMemo::Sums scratch_;
  };

  struct Situation {
    std::vector<double> track;   // the track embedding (12)
    std::vector<double> values;  // audio numbers, then the level code
  };

  // A missing "track" or "level" raises. A missing "audio" defaults to three zeros. An unknown
  // level gets (0, 0), the same code as "comfortable". An unhashable level raises from the
  // dictionary lookup.
  Situation situation(py::handle ctx) const {
    Situation out;
    out.track = track_embedding(item(ctx, "track"));
    py::object level = item(ctx, "level");
    py::list zeros;
    for (int i = 0; i < 3; ++i) zeros.append(0);
    py::object audio = py::reinterpret_borrow<py::object>(ctx).attr("get")("audio", zeros);
    for (py::handle v : audio) out.values.push_back(as_double(v));
    PyObject* code = PyDict_GetItemWithError(level_codes().ptr(), level.ptr());
    if (code == nullptr && PyErr_Occurred()) throw py::error_already_set();
    if (code == nullptr) {
      out.values.push_back(0.0);
      out.values.push_back(0.0);
    } else {
      for (py::handle v : py::reinterpret_borrow<py::object>(code))
        out.values.push_back(as_double(v));
    }
    return out;
  }

 private:
  static py::object item(py::handle mapping, const char* key) {
    PyObject* value = PyObject_GetItem(mapping.ptr(), py::str(key).ptr());
    if (value == nullptr) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(value);
  }

  // PyFloat_AsDouble returns -1.0 both for a real -1.0 and on failure, so the error indicator
  // decides which one it is.
  static double as_double(py::handle v) {
    const double d = PyFloat_AsDouble(v.ptr());
    if (d == -1.0 && PyErr_Occurred()) throw py::error_already_set();
    return d;
  }

  // The table is built on first use and kept for the life of the process.
  static py::dict level_codes() {
    static PyObject* codes = [] {
      py::dict d;
      d["quiet"] = py::make_tuple(-1, 0);
      d["comfortable"] = py::make_tuple(0, 0);
      d["louder"] = py::make_tuple(0, 1);
      return d.release().ptr();
    }();
    return py::reinterpret_borrow<py::dict>(codes);
  }

  // numpy.random.default_rng(first 64 bits of SHA-256(track)).normal(0, 2.5, 12)
  static std::vector<double> track_embedding(const py::object& track) {
    FeatureMemo::Store* store = FeatureMemo::active();
    std::unordered_map<std::string, std::vector<double>>* memo =
        store ? &store->embeddings : nullptr;
    std::string key;
    if (memo != nullptr && PyUnicode_CheckExact(track.ptr())) {
      Py_ssize_t size = 0;
      const char* text = PyUnicode_AsUTF8AndSize(track.ptr(), &size);
      if (text == nullptr) {
        PyErr_Clear();  // not encodable: made (and refused) below
        memo = nullptr;
      } else {
        key.assign(text, static_cast<size_t>(size));
        const auto found = memo->find(key);
        if (found != memo->end()) return found->second;
      }
    } else {
      memo = nullptr;
    }
    std::vector<double> made = draw_track_embedding(track);
    if (memo != nullptr) memo->emplace(std::move(key), made);
    return made;
  }

  // The first eight digest bytes become the seed big-endian: the first byte lands in the top 8
  // bits, and the eighth byte lands in the lowest.
  static std::vector<double> draw_track_embedding(const py::object& track) {
    py::bytes digest =
        module_global("hashlib").attr("sha256")(track.attr("encode")("utf-8")).attr("digest")();
    const std::string bytes = digest;
    std::uint64_t seed = 0;
    for (int i = 0; i < 8; ++i)
      seed = (seed << 8) | static_cast<unsigned char>(bytes[static_cast<size_t>(i)]);
    py::object draws = module_global("numpy")
                           .attr("random")
                           .attr("default_rng")(py::int_(seed))
                           .attr("normal")(0, 2.5, kTrackWidth);
    auto a = py::array_t<double, py::array::c_style | py::array::forcecast>::ensure(draws);
    return {a.data(), a.data() + a.size()};
  }

  std::array<Part, 3> parts_;
  py::list parts_list_;
  int curve_width_ = 0;
};

void def_features_class(py::module_& m) {
  py::class_<Features>(m, "Features",
                      "The random-feature map from candidates in a context to 112-number rows.")
      .def(py::init<>(), "A feature map with its parts drawn from the fixed seed.")
      .def_property_readonly("parts", &Features::parts, "The three (W, b, scale) parts of the map.")
      .def("__call__", &Features::operator(), py::arg("candidates"), py::arg("ctx"),
           "Feature rows (len(candidates), 112) of candidates in a context.");
}

PyObject* g_features = nullptr;  // the feature map made at import (strong reference)

// Rebinding releases the previous instance's reference before holding the new one. g_features
// keeps the import-time map alive even if FEATURES is later reassigned.
void def_features_instance(py::module_& m) {
  py::object made = m.attr("Features")();
  Py_XDECREF(g_features);
  g_features = made.inc_ref().ptr();
  m.attr("FEATURES") = made;
}

// Valid only after def_features_instance has run. Callers check builtin_features first.
const Features& builtin_map() { return py::cast<const Features&>(py::handle(g_features)); }

const Definition features_class_def("Features", &def_features_class);
const Definition features_instance_def("FEATURES", &def_features_instance);

}  // namespace

namespace {
// Each thread has its own active store, so scopes on different threads never share caches.
thread_local FeatureMemo::Store* g_feature_memo = nullptr;  // per thread: scopes nest on one stack
}  // namespace

// Only the outermost scope on a thread installs its store. Nested scopes reuse it, and the cache
// is cleared when the outermost scope is destroyed.
FeatureMemo::FeatureMemo() {
  if (g_feature_memo == nullptr) {
    g_feature_memo = &store_;
    owner_ = true;
  }
}

FeatureMemo::~FeatureMemo() {
  if (owner_) g_feature_memo = nullptr;
}

FeatureMemo::Store* FeatureMemo::active() { return g_feature_memo; }

// True only while the module's FEATURES is still the object made at import. If it has been
// replaced, callers must go through the Python call so the replacement is honoured.
bool builtin_features() {
  PyObject* dict = PyModule_GetDict(module().ptr());
  PyObject* current = PyDict_GetItemString(dict, "FEATURES");
  return g_features != nullptr && current == g_features;
}

struct FeatureRows::Impl {
  explicit Impl(py::handle candidates) : batch(builtin_map(), candidates) {}
  Features::Batch batch;
};

FeatureRows::FeatureRows(py::handle candidates) : impl_(std::make_unique<Impl>(candidates)) {}
FeatureRows::~FeatureRows() = default;
std::size_t FeatureRows::size() const { return impl_->batch.size(); }
void FeatureRows::rows(py::handle ctx, double* out) { impl_->batch.rows(ctx, out); }

// Calls whatever FEATURES currently is, so a replaced map is used here too.
py::array_t<double> features(py::handle candidates, py::handle ctx) {
  return module_global("FEATURES")(candidates, ctx).cast<py::array_t<double>>();
}

}  // namespace corvane::learner
