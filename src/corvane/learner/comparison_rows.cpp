// The comparison rows of a state: one per usable answer, with its feature rows, its
// winner and its weight.
#include "model.h"

#include <cmath>
#include <string>
#include <unordered_map>
#include <vector>

namespace corvane::learner {

namespace {

// identity([event["context"], sorted ids of the heard candidates])
std::string repetition_key(py::handle event) {
  // The ids are sorted in place, so the same heard set in any order gives the same key. If the ids
  // cannot be compared, the sort fails and the pending Python error is raised.
  py::list ids;
  for (py::handle c : get_item(event, "heard_candidates")) ids.append(get_item(c, "id"));
  if (PyList_Sort(ids.ptr()) != 0) throw py::error_already_set();
  py::list key;
  key.append(get_item(event, "context"));
  key.append(ids);
  return identity(key);
}

}  // namespace

// Two passes over the events. The first counts how many answered events share each repetition key.
// The second builds one row per answered event with at least two heard candidates. Each row is
// weighted by 1/sqrt(count), so four answers to one context and candidate set weigh 0.5 each and 2
// in total, instead of 4.
Objective comparison_rows(py::handle state) {
  py::object events = get_item(state, "events");
  std::unordered_map<std::string, int> counts;
  // The i-th key belongs to the i-th "winner" or "equal" event, so the second pass takes keys in
  // the same order instead of hashing again.
  std::vector<std::string> keys;  // of the counted events, in order
  for (py::handle event : events) {
    py::object response = get_item(event, "response");
    if (equals(response, "winner") || equals(response, "equal")) {
      keys.push_back(repetition_key(event));
      ++counts[keys.back()];
    }
  }

  Objective objective;
  size_t counted = 0;
  for (py::handle event : events) {
    py::object response = get_item(event, "response");
    const bool winner = equals(response, "winner");
    if (!winner && !equals(response, "equal")) continue;
    // The index advances before the length check below. This keeps later keys aligned, and events
    // that are then skipped still count towards their key's weight.
    const std::string& key = keys.at(counted++);
    py::object heard = get_item(event, "heard_candidates");
    if (py::len(heard) < 2) continue;
    Comparison row;
    // With the import-time map still installed, the rows are written straight into phi. Otherwise
    // the current FEATURES is called and its result is forced into a contiguous double array.
    if (builtin_features()) {
      py::object ctx = get_item(event, "context");
      FeatureRows rows(heard);  // FEATURES(heard, context), without the round trip
      row.options = static_cast<int>(rows.size());
      row.phi.resize(rows.size() * static_cast<size_t>(kF));
      rows.rows(ctx, row.phi.data());
    } else {
      auto phi = py::array_t<double, py::array::c_style | py::array::forcecast>::ensure(
          features(heard, get_item(event, "context")));
      row.options = static_cast<int>(phi.shape(0));
      row.phi.assign(phi.data(), phi.data() + phi.size());
    }
    // An "equal" answer keeps winner at 0. For a "winner" answer, the winner is the position of
    // the first heard candidate whose id equals event["winner"]. If none matches, including when
    // the key is missing and get returns None, it stays 0.
    row.equal = !winner;
    row.winner = 0;
    if (winner) {
      py::object chosen = py::reinterpret_borrow<py::object>(event).attr("get")("winner");
      int position = 0;
      for (py::handle c : heard) {
        if (equal(get_item(c, "id"), chosen)) {
          row.winner = position;
          break;
        }
        ++position;
      }
    }
    // counts[key] is at least 1 here, because the first pass counted this same key.
    row.weight = 1.0 / std::sqrt(static_cast<double>(counts[key]));
    objective.add(std::move(row));
  }
  return objective;
}

}  // namespace corvane::learner
