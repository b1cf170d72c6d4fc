// Spatial candidate: validation of a measured-subject choice and its text key.
#include "bindings.h"
#include "py_values.h"

#include <cstdio>
#include <string>

namespace corvane::listener_space {
namespace {

// Compares the subject with each of the 20 fixed ids using the shared equal helper, so a value
// that does not equal one of these strings is refused.
bool known_subject(py::handle subject) {
  static const char* const ids[] = {"D1",  "D2",  "H3",  "H4",  "H5",  "H6",  "H7",
                                    "H8",  "H9",  "H10", "H11", "H12", "H13", "H14",
                                    "H15", "H16", "H17", "H18", "H19", "H20"};
  for (const char* id : ids)
    if (equal(subject, py::str(id))) return true;
  return false;
}

}  // namespace

// Needs a dict. A missing itd or spectral counts as 1, and the id is checked before the ranges. A
// NaN fails every comparison and is refused too, so an itd of 1.2 or a NaN spectral both raise the
// adjustment-range error.
py::tuple validate_candidate(py::handle c) {
  if (!PyDict_Check(c.ptr())) throw py::value_error(kInvalidFilter);
  const auto d = py::reinterpret_borrow<py::dict>(c);
  py::object subject = d.attr("get")("id");
  const double itd = to_float(d.attr("get")("itd", 1));
  const double spectral = to_float(d.attr("get")("spectral", 1));
  if (!known_subject(subject)) throw py::value_error(kUnknownFilter);
  if (!(0.85 <= itd && itd <= 1.15 && 0.9 <= spectral && spectral <= 1.1))
    throw py::value_error(kAdjustmentRange);
  return py::make_tuple(subject, itd, spectral);
}

py::str candidate_key(py::handle c) {
  const py::tuple v = validate_candidate(c);
  char numbers[96];
  // The checked ranges keep both numbers short, so the buffer is ample. For example, id "H3" with
  // itd 1 and spectral 0.95 gives "H3:1.000:0.950".
  std::snprintf(numbers, sizeof numbers, ":%.3f:%.3f", v[1].cast<double>(), v[2].cast<double>());
  return py::str(std::string(py::str(v[0])) + numbers);
}

}  // namespace corvane::listener_space
