// The measured data set: manifest, archive integrity and triangulated subjects.
#include "bindings.h"
#include "directions.h"
#include "head_response.h"
#include "py_values.h"

#include <sys/stat.h>

#include <array>
#include <cmath>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace corvane::listener_space {
namespace {

[[noreturn]] void integrity_failed() { throw py::value_error(kIntegrityFailed); }

// The separators of a file name: on Windows the backslash as well as '/'.
#ifdef _WIN32
constexpr std::string_view kSeparators = "/\\";
#else
constexpr std::string_view kSeparators = "/";
#endif

// True for a relative name that stays inside its folder ("a/../b.npz" does,
// "/x", "../x" and "a/../../x" do not; on Windows neither do "\x", "..\x", "C:x"
// nor "C:\x", and a ':' elsewhere, which names a file's stream, is refused too).
bool stays_inside(std::string_view name) {
  if (name.empty() || kSeparators.find(name.front()) != std::string_view::npos) return false;
#ifdef _WIN32
  if (name.find(':') != std::string_view::npos) return false;
#endif
  long depth = 0;
  std::size_t start = 0;
  while (start <= name.size()) {
    const std::size_t end = std::min(name.find_first_of(kSeparators, start), name.size());
    const std::string_view part = name.substr(start, end - start);
    if (part == "..") {
      if (--depth < 0) return false;
    } else if (!part.empty() && part != ".") {
      ++depth;
    }
    start = end + 1;
  }
  return true;
}

// One archive member converted to a C-ordered float64 copy; only boolean,
// integer and floating element types are numbers here.
py::array_t<double> as_float64(const py::object& member) {
  py::object array = py::module_::import("numpy").attr("asarray")(member);
  const std::string kind = py::str(array.attr("dtype").attr("kind"));
  if (kind != "b" && kind != "i" && kind != "u" && kind != "f") integrity_failed();
  return array.attr("astype")("float64", py::arg("order") = "C");
}

// Whether `path` names something other than a regular file (after symbolic
// links): a FIFO or a device would block the read or never end it. A name that
// cannot be looked at is left to the read, whose error the caller then gets.
bool not_a_regular_file(const py::object& path) {
  py::object status;
  try {
    status = path.attr("stat")();
  } catch (py::error_already_set& e) {
    if (!e.matches(PyExc_OSError)) throw;
    return false;
  }
  return !S_ISREG(status.attr("st_mode").cast<unsigned long>());
}

// The most bytes a zip member can hold: what its entry says, and for a stored or
// deflated member no more than its compressed bytes allow (deflate packs at most 1032
// bytes into one), so that a forged entry cannot vouch for any size.
py::object member_capacity(const py::object& info) {
  py::object size = info.attr("file_size");
  const long method = info.attr("compress_type").cast<long>();
  py::object compressed = info.attr("compress_size");
  if (method == 0) return py::module_::import("builtins").attr("min")(size, compressed);
  if (method == 8) {
    return py::module_::import("builtins").attr("min")(
        size, compressed.attr("__mul__")(py::int_(1032)).attr("__add__")(py::int_(1024)));
  }
  return size;
}

// Refuses an archive member whose array header asks for more data than the member can
// hold, before NumPy allocates the array: a damaged or forged header would otherwise
// have it allocate any size. Headers NumPy cannot read, object arrays and missing
// members are left to NumPy's own errors.
void check_member_size(const py::object& archive, const char* name) {
  if (!py::hasattr(archive, "zip")) return;
  py::object zip = archive.attr("zip");
  py::object info;
  py::object fp;
  py::object header;
  const py::str member(std::string(name) + ".npy");
  py::module_ format = py::module_::import("numpy.lib.format");
  try {
    info = zip.attr("getinfo")(member);
    fp = zip.attr("open")(member);
    py::object version = format.attr("read_magic")(fp);
    header = equal(version, py::make_tuple(1, 0)) ? format.attr("read_array_header_1_0")(fp)
                                                   : format.attr("read_array_header_2_0")(fp);
  } catch (py::error_already_set&) {
    if (fp) fp.attr("close")();
    return;
  }
  py::object data_start = fp.attr("tell")();
  fp.attr("close")();
  py::object dtype = header[py::int_(2)];
  if (dtype.attr("hasobject").cast<bool>()) return;
  py::object needed = py::module_::import("math").attr("prod")(header[py::int_(0)])
                          .attr("__mul__")(dtype.attr("itemsize"));
  py::object room = member_capacity(info).attr("__sub__")(data_start);
  if (needed.attr("__gt__")(room).cast<bool>()) integrity_failed();
}

// NumPy parses an array header that is no plain literal with the interpreter's
// tokenizer, which fails on some (a null byte in the header) with a SystemError: an
// archive whose header does that is damaged.
void damaged_if_system_error(const py::error_already_set& e) {
  if (e.matches(PyExc_SystemError)) integrity_failed();
}

// The three members of the archive's bytes, each checked for its size before NumPy
// reads it; the archive is closed whatever happens.
std::array<py::object, 3> read_members(const py::object& bytes) {
  py::object archive;
  try {
    archive = py::module_::import("numpy").attr("load")(
        py::module_::import("io").attr("BytesIO")(bytes), py::arg("allow_pickle") = false);
  } catch (py::error_already_set& e) {
    damaged_if_system_error(e);
    throw;
  }
  std::array<py::object, 3> members;
  try {
    int i = 0;
    for (const char* name : {"angles", "logmag", "delays"}) {
      check_member_size(archive, name);
      members[i++] = archive[py::str(name)];
    }
  } catch (py::error_already_set& e) {
    if (py::hasattr(archive, "close")) archive.attr("close")();
    damaged_if_system_error(e);
    throw;
  } catch (...) {
    if (py::hasattr(archive, "close")) archive.attr("close")();
    throw;
  }
  if (py::hasattr(archive, "close")) archive.attr("close")();
  return members;
}

bool all_finite(const py::array_t<double>& a) {
  const double* p = a.data();
  for (py::ssize_t i = 0; i < a.size(); ++i)
    if (!std::isfinite(p[i])) return false;
  return true;
}

}  // namespace

py::object manifest() {
  py::object path = global("ASSETS") / py::str("manifest.json");
  if (not_a_regular_file(path)) integrity_failed();
  py::object text = path.attr("read_text")(py::arg("encoding") = "utf-8");
  py::object data = py::module_::import("json").attr("loads")(text);
  // A document that is not an object has no schema.
  if (!PyDict_Check(data.ptr())) throw py::value_error(kDataIncomplete);
  if (not_equal(data.attr("get")("schema"), py::int_(1))) throw py::value_error(kDataIncomplete);
  if (py::len(data[py::str("subjects")]) != 20) throw py::value_error(kDataIncomplete);
  return data;
}

py::tuple measured(py::handle subject) {
  py::object index = global("manifest")();
  const auto wanted = py::reinterpret_borrow<py::object>(subject);
  py::object meta;
  for (py::handle entry : index[py::str("subjects")]) {
    if (equal(entry[py::str("id")], wanted)) {
      meta = py::reinterpret_borrow<py::object>(entry);
      break;
    }
  }
  if (!meta) throw py::value_error(kUnknownFilter);

  py::object file = meta[py::str("file")];
  py::object path = global("ASSETS") / file;
  // The name as the file system gets it: a name that UTF-8 cannot carry (an escaped
  // undecodable byte) is checked as those bytes, and then met by the file error.
  const py::bytes name = py::module_::import("os").attr("fsencode")(file);
  if (!stays_inside(std::string(name))) integrity_failed();

  if (not_a_regular_file(path)) integrity_failed();
  // The bytes that are hashed are the bytes that are parsed.
  py::object bytes = path.attr("read_bytes")();
  py::object digest = py::module_::import("hashlib").attr("sha256")(bytes).attr("hexdigest")();
  if (!equal(digest, meta[py::str("sha256")])) integrity_failed();

  const auto [angles_raw, logmag_raw, delays_raw] = read_members(bytes);
  py::module_ np = py::module_::import("numpy");

  const py::array_t<double> angles = as_float64(angles_raw);
  const py::array_t<double> logs = as_float64(logmag_raw);
  const py::array_t<double> delays = as_float64(delays_raw);
  if (angles.ndim() != 2 || angles.shape(1) != 2) integrity_failed();
  const py::ssize_t n = angles.shape(0);
  if (logs.ndim() != 3 || logs.shape(0) != n || logs.shape(1) != 2 || logs.shape(2) != kBins)
    integrity_failed();
  if (delays.ndim() != 2 || delays.shape(0) != n || delays.shape(1) != 2) integrity_failed();
  if (!all_finite(angles) || !all_finite(logs) || !all_finite(delays)) integrity_failed();

  py::array_t<double> points({n, py::ssize_t{3}});
  {
    auto a = angles.unchecked<2>();
    auto p = points.mutable_unchecked<2>();
    for (py::ssize_t i = 0; i < n; ++i) {
      const auto v = unit_vector(a(i, 0), a(i, 1));
      for (int k = 0; k < 3; ++k) p(i, k) = v[k];
    }
  }

  py::object hull = py::module_::import("scipy.spatial").attr("ConvexHull")(points);
  py::object triangles = hull.attr("simplices");
  py::object equations = hull.attr("equations");

  // Face matrices with the vertex vectors as columns: m[t][r][k] = points[tri[t][k]][r].
  const auto tri =
      py::array_t<std::int64_t, py::array::c_style | py::array::forcecast>::ensure(triangles);
  if (!tri || tri.ndim() != 2 || tri.shape(1) != 3) integrity_failed();
  const py::ssize_t faces = tri.shape(0);
  py::array_t<double> columns({faces, py::ssize_t{3}, py::ssize_t{3}});
  {
    auto t = tri.unchecked<2>();
    auto p = points.unchecked<2>();
    auto m = columns.mutable_unchecked<3>();
    for (py::ssize_t f = 0; f < faces; ++f)
      for (int k = 0; k < 3; ++k) {
        const std::int64_t v = t(f, k);
        if (v < 0 || v >= n) integrity_failed();
        for (int r = 0; r < 3; ++r) m(f, r, k) = p(v, r);
      }
  }
  py::object inverse = np.attr("linalg").attr("inv")(columns);
  return py::make_tuple(logs, delays, triangles, inverse, equations);
}

}  // namespace corvane::listener_space
