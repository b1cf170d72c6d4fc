// The anchored random-Fourier-feature map: 112 numbers per candidate in a
// listening context, every one exactly 0 for the flat curve.
#include "learner.h"

#include <array>
#include <cmath>
#include <cstdint>
#include <string>
#include <vector>

namespace corvane::learner {

namespace {

constexpr int kTrackWidth = 12;
constexpr int kSituationWidth = 5;

struct Part {
    int width = 0;             // input numbers per row
    int count = 0;             // features of this part
    std::vector<double> w;     // width x count, row-major
    std::vector<double> b;     // count
    double s = 0.0;            // output scale
};

// Row-wise cos(a W + b), with the sum over the inputs in ascending order.
void project(const Part& part, const double* a, double* out) {
    std::vector<double> acc(static_cast<size_t>(part.count), 0.0);
    for (int k = 0; k < part.width; ++k) {
        const double ak = a[k];
        const double* row = part.w.data() + static_cast<size_t>(k) * part.count;
        for (int j = 0; j < part.count; ++j) acc[j] += ak * row[j];
    }
    for (int j = 0; j < part.count; ++j) out[j] = std::cos(acc[j] + part.b[j]);
}

class Features {
public:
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
        std::vector<py::array_t<double>> curves;
        for (py::handle c : candidates) curves.push_back(curve(c));
        const auto k = static_cast<py::ssize_t>(curves.size());

        const std::vector<double> track = track_embedding(item(ctx, "track"));
        py::object level = item(ctx, "level");
        std::vector<double> situation;
        {
            py::list zeros;
            for (int i = 0; i < 3; ++i) zeros.append(0);
            py::object audio = py::reinterpret_borrow<py::object>(ctx).attr("get")("audio", zeros);
            for (py::handle v : audio) situation.push_back(as_double(v));
            PyObject* code = PyDict_GetItemWithError(level_codes().ptr(), level.ptr());
            if (code == nullptr && PyErr_Occurred()) throw py::error_already_set();
            if (code == nullptr) {
                situation.push_back(0.0);
                situation.push_back(0.0);
            } else {
                for (py::handle v : py::reinterpret_borrow<py::object>(code)) situation.push_back(as_double(v));
            }
        }

        if (k == 0) {
            throw py::value_error("matmul: Input operand 0 does not have enough dimensions "
                                  "(the candidate list is empty)");
        }
        const int n = curve_width_;
        const std::array<int, 3> extra_width{0, kTrackWidth, static_cast<int>(situation.size())};
        for (size_t p = 0; p < parts_.size(); ++p) {
            if (n + extra_width[p] != parts_[p].width) {
                throw py::value_error("matmul: Input operand 1 has a mismatch in its core dimension 0 "
                                      "(the context's audio numbers do not fit the feature map)");
            }
        }
        const std::array<const double*, 3> extra{nullptr, track.data(), situation.data()};

        py::array_t<double> out({k, static_cast<py::ssize_t>(kFeatureCount)});
        double* o = out.mutable_data();
        std::vector<double> row;
        std::vector<double> anchor_cos;
        std::vector<double> cosines;
        int offset = 0;
        for (size_t p = 0; p < parts_.size(); ++p) {
            const Part& part = parts_[p];
            row.assign(static_cast<size_t>(part.width), 0.0);
            for (int e = 0; e < extra_width[p]; ++e) row[static_cast<size_t>(n + e)] = extra[p][e];
            anchor_cos.resize(static_cast<size_t>(part.count));
            project(part, row.data(), anchor_cos.data());
            cosines.resize(static_cast<size_t>(part.count));
            for (py::ssize_t i = 0; i < k; ++i) {
                const auto& c = curves[static_cast<size_t>(i)];
                if (c.ndim() != 1 || c.shape(0) != n) {
                    throw py::value_error("a curve vector has the wrong length");
                }
                auto contiguous = py::array_t<double, py::array::c_style | py::array::forcecast>::ensure(c);
                const double* x = contiguous.data();
                for (int j = 0; j < n; ++j) row[static_cast<size_t>(j)] = x[j];
                project(part, row.data(), cosines.data());
                double* dst = o + i * kFeatureCount + offset;
                for (int j = 0; j < part.count; ++j) dst[j] = (cosines[j] - anchor_cos[j]) * part.s;
            }
            offset += part.count;
        }
        return out;
    }

private:
    static py::object item(py::handle mapping, const char* key) {
        PyObject* value = PyObject_GetItem(mapping.ptr(), py::str(key).ptr());
        if (value == nullptr) throw py::error_already_set();
        return py::reinterpret_steal<py::object>(value);
    }

    static double as_double(py::handle v) {
        const double d = PyFloat_AsDouble(v.ptr());
        if (d == -1.0 && PyErr_Occurred()) throw py::error_already_set();
        return d;
    }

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
        py::bytes digest = module_global("hashlib")
                               .attr("sha256")(track.attr("encode")("utf-8"))
                               .attr("digest")();
        const std::string bytes = digest;
        std::uint64_t seed = 0;
        for (int i = 0; i < 8; ++i) seed = (seed << 8) | static_cast<unsigned char>(bytes[static_cast<size_t>(i)]);
        py::object draws = module_global("numpy").attr("random").attr("default_rng")(py::int_(seed))
                               .attr("normal")(0, 2.5, kTrackWidth);
        auto a = py::array_t<double, py::array::c_style | py::array::forcecast>::ensure(draws);
        return {a.data(), a.data() + a.size()};
    }

    std::array<Part, 3> parts_;
    py::list parts_list_;
    int curve_width_ = 0;
};

void def_features_class(py::module_& m) {
    py::class_<Features>(m, "Features")
        .def(py::init<>())
        .def_property_readonly("parts", &Features::parts)
        .def("__call__", &Features::operator(), py::arg("candidates"), py::arg("ctx"));
}

void def_features_instance(py::module_& m) { m.attr("FEATURES") = m.attr("Features")(); }

const Definition features_class_def("Features", &def_features_class);
const Definition features_instance_def("FEATURES", &def_features_instance);

}  // namespace

py::array_t<double> features(py::handle candidates, py::handle ctx) {
    return module_global("FEATURES")(candidates, ctx).cast<py::array_t<double>>();
}

}  // namespace corvane::learner
