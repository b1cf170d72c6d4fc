// The cvg_period_ exports: a handle on PeriodHold, which keeps a render
// endpoint's shared audio engine at its minimum period on a thread of its own.
#define CORVANE_GRAPH_BUILD 1
#include "graph_library/corvane_graph.h"

#include <new>

#include "period_hold/period_hold.h"

struct PeriodHold {
  corvane::host::PeriodHold hold;
};

namespace {

void release_hold(PeriodHold* h) noexcept {
  try {
    h->hold.close();
  } catch (...) {
    // close only signals, joins and closes handles; nothing is left to undo
  }
  delete h;
}

}  // namespace

extern "C" {

// Blocks while the hold starts: up to 3000 ms, and after a time-out until the
// late thread has been ended.
PeriodHold* cvg_period_open(const wchar_t* endpoint_id) noexcept {
  if (endpoint_id == nullptr || endpoint_id[0] == L'\0') return nullptr;
  auto* h = new (std::nothrow) PeriodHold;
  if (h == nullptr) return nullptr;
  try {
    h->hold.open(endpoint_id);
  } catch (...) {
    release_hold(h);
    return nullptr;
  }
  // Pending, a failure and the time-out are all negative: the hold is ended.
  if (h->hold.status.load() < 0) {
    release_hold(h);
    return nullptr;
  }
  return h;
}

void cvg_period_close(PeriodHold* hold) noexcept {
  if (hold == nullptr) return;
  release_hold(hold);
}

int cvg_period_frames(PeriodHold* hold) noexcept {
  if (hold == nullptr) return 0;
  return hold->hold.period_frames.load();
}

int cvg_period_rate(PeriodHold* hold) noexcept {
  if (hold == nullptr) return 0;
  return hold->hold.sample_rate.load();
}

}  // extern "C"
