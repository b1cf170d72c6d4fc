#pragma once
// A few interpreter objects kept by key, most recently used last; the oldest is
// dropped when full. Holds strong references for the life of the process (the
// owners are leaked on purpose so nothing is released after finalisation).
#include "bindings.h"

#include <algorithm>
#include <cstddef>
#include <utility>
#include <vector>

namespace corvane::listener_space {

template <typename Key, std::size_t Capacity>
class RecentObjects {
 public:
  template <typename Make>
  py::object get(const Key& key, Make&& make) {
    for (std::size_t i = 0; i < entries_.size(); ++i) {
      if (entries_[i].first == key) {
        std::rotate(entries_.begin() + static_cast<std::ptrdiff_t>(i),
                    entries_.begin() + static_cast<std::ptrdiff_t>(i) + 1, entries_.end());
        return py::reinterpret_borrow<py::object>(entries_.back().second);
      }
    }
    py::object made = std::forward<Make>(make)();
    if (entries_.size() == Capacity) {
      Py_DECREF(entries_.front().second);
      entries_.erase(entries_.begin());
    }
    entries_.emplace_back(key, made.inc_ref().ptr());
    return made;
  }

 private:
  std::vector<std::pair<Key, PyObject*>> entries_;
};

}  // namespace corvane::listener_space
