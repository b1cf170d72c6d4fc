// Live runtime, control side: one pass of the control loop over the control
// envelope, the lease, the expiry fallback, publication and the status file.
#include <limits>
#include <new>
#include <utility>

#include "engine/live/control_file.h"
#include "engine/live/live_runtime.h"

namespace corvane {
namespace {

std::uint64_t system_clock(void*) { return platform::unix_time_ms(); }

GraphEngine* clone_of(const GraphEngine& source) {
  void* storage = ::operator new(sizeof(GraphEngine));
  try {
    GraphEngine::clone(static_cast<GraphEngine*>(storage), source);
  } catch (...) {
    ::operator delete(storage);
    throw;
  }
  return static_cast<GraphEngine*>(storage);
}

// A loaded engine in raw storage, or null when the bytes do not load or
// memory runs out.
GraphEngine* load_engine(const std::uint8_t* data, std::size_t size) noexcept {
  void* storage = ::operator new(sizeof(GraphEngine), std::nothrow);
  if (storage == nullptr) return nullptr;
  auto* e = static_cast<GraphEngine*>(storage);
  GraphEngine::init(e);
  bool ok = false;
  try {
    ok = e->load(data, size);
  } catch (const std::bad_alloc&) {}
  if (ok) return e;
  e->destroy();
  e->~GraphEngine();
  ::operator delete(storage);
  return nullptr;
}

void free_engine(GraphEngine* e) noexcept {
  if (e == nullptr) return;
  e->destroy();
  e->~GraphEngine();
  ::operator delete(e);
}

}  // namespace

LiveControl::LiveControl(LiveGraphRuntime& runtime)
    : rt_(runtime),
      clock_(&system_clock),
      base_path_(runtime.control_path + ".base"),
      status_path_(runtime.control_path + ".status") {
  last_bytes_ = rt_.initial_graph;
  prior_bytes_ = rt_.initial_graph;
  reference_ = load_engine(rt_.initial_graph.data(), rt_.initial_graph.size());
  if (reference_ == nullptr)
    throw std::bad_alloc();  // it loaded once already: only memory can fail
}

LiveControl::~LiveControl() { release(); }

void LiveControl::release() noexcept {
  free_engine(reference_);
  reference_ = nullptr;
  reference_known_ = false;
  std::vector<std::uint8_t>().swap(last_bytes_);
  std::vector<std::uint8_t>().swap(prior_bytes_);
  prior_known_ = false;
}

void LiveControl::set_clock(Clock clock, void* context) noexcept {
  clock_ = clock != nullptr ? clock : &system_clock;
  clock_context_ = clock != nullptr ? context : nullptr;
}

PublishedGraph* LiveControl::load_graph(const std::uint8_t* data, std::size_t size) noexcept {
  PublishedGraph* g = nullptr;
  try {
    g = PublishedGraph::create();
    if (g->load(data, size)) return g;
  } catch (const std::bad_alloc&) {}
  PublishedGraph::release(g);
  return nullptr;
}

bool LiveControl::matches_runtime(const GraphEngine& g) const noexcept {
  return g.inputs == rt_.inputs && g.outputs == rt_.outputs && g.sample_rate == rt_.sample_rate;
}

void LiveControl::collect_retired() noexcept {
  PublishedGraph* r = rt_.retired.exchange(nullptr);
  if (r == nullptr) return;
  if (r->returned) {
    stale_seen_ = true;
    stale_sequence_ = r->sequence;
  }
  PublishedGraph::release(r);
}

// The graph published last was sent back unheard: judge the next graph
// against the one published before it, which is what the audio thread kept.
void LiveControl::revert_reference() noexcept {
  reference_known_ = false;
  if (!prior_known_) return;
  GraphEngine* g = load_engine(prior_bytes_.data(), prior_bytes_.size());
  if (g == nullptr) return;
  try {
    last_bytes_ = prior_bytes_;
  } catch (const std::bad_alloc&) {
    free_engine(g);
    return;
  }
  free_engine(reference_);
  reference_ = g;
  reference_sequence_ = prior_sequence_;
  reference_known_ = true;
}

void LiveControl::pass() noexcept {
  // 1. Graphs handed back for destruction.
  collect_retired();

  // 2. A pre-rolled graph arrived too late: publish the envelope again.
  if (rt_.preroll_stale.exchange(0) != 0) {
    rt_.published_revision = std::numeric_limits<std::uint64_t>::max();
    collect_retired();  // the stale graph is stored before the flag is raised
    if (stale_seen_) {
      if (stale_sequence_ == reference_sequence_)
        revert_reference();
      else if (stale_sequence_ == prior_sequence_)
        prior_known_ = false;
      stale_seen_ = false;
    }
  }

  // 3. The control envelope.
  std::vector<std::uint8_t> file;
  try {
    FileHandle h = open_for_read(rt_.control_path);
    file = read_whole_file(h);
    close_file(h);
  } catch (const std::bad_alloc&) {
    file.clear();
  }
  const ControlEnvelope env = parse_envelope(file.data(), file.size());

  // 4. Lease renewal of the revision already published.
  std::uint64_t lease = lease_;
  if (env.valid && env.revision == rt_.published_revision && env.payload_hash == last_hash_)
    lease = env.expires_ms;
  const std::uint64_t renewed_lease = lease;  // before any candidate

  // 5. A new revision becomes the candidate.
  PublishedGraph* candidate = nullptr;
  bool candidate_tried = false;
  if (env.valid && (env.expires_ms == 0 || env.expires_ms > now()) &&
      env.revision != rt_.published_revision && rt_.pending.load() == nullptr) {
    candidate_tried = true;
    PublishedGraph* g = load_graph(env.payload, env.payload_length);
    if (g != nullptr) {
      g->revision = env.revision;
      if (matches_runtime(*g)) {
        candidate = g;
        lease = env.expires_ms;
      } else {
        PublishedGraph::release(g);
      }
    }
  }

  // 6. Expiry, or what the envelope offers.
  const bool expiry =
      (lease != 0 && now() > lease) || (env.valid && env.expires_ms != 0 && now() > env.expires_ms);
  const std::uint8_t* bytes = nullptr;
  std::size_t size = 0;
  std::uint64_t publication_revision = 0;
  bool publication_expired = false;
  PublishedGraph* fallback = nullptr;
  bool offered = false;
  if (expiry) {
    PublishedGraph::release(candidate);
    candidate = nullptr;
    publication_expired = true;
    offered = true;
    // The fallback is loaded only when it can be published in this pass.
    if ((rt_.published_revision != 0 || rt_.expired == 0) && rt_.pending.load() == nullptr) {
      std::vector<std::uint8_t> base;
      try {
        FileHandle h = open_for_read(base_path_);
        base = read_whole_file(h);
        close_file(h);
      } catch (const std::bad_alloc&) {
        base.clear();
      }
      if (!base.empty()) {
        fallback = load_graph(base.data(), base.size());
        if (fallback != nullptr && !matches_runtime(*fallback)) {
          PublishedGraph::release(fallback);
          fallback = nullptr;
        }
      }
      if (fallback == nullptr)
        fallback = load_graph(rt_.initial_graph.data(), rt_.initial_graph.size());
      if (fallback != nullptr) {
        bytes = fallback->source.data();
        size = fallback->source.size();
      }
    }
  } else if (env.valid) {
    bytes = env.payload;
    size = env.payload_length;
    publication_revision = env.revision;
    offered = true;
  }

  // 7. Publication.
  if (offered && size != 0 && rt_.pending.load() == nullptr &&
      (publication_revision != rt_.published_revision ||
       publication_expired != (rt_.expired != 0))) {
    PublishedGraph* g = expiry ? fallback : candidate;
    fallback = nullptr;
    candidate = nullptr;
    // A payload that failed as the candidate would fail again; one at its
    // expiry instant is not loaded.
    if (g == nullptr && !expiry && !candidate_tried &&
        (env.expires_ms == 0 || env.expires_ms > now()))
      g = load_graph(bytes, size);
    if (g != nullptr && matches_runtime(*g)) {
      g->revision = publication_revision;
      GraphEngine* next_reference = nullptr;
      std::vector<std::uint8_t> next_bytes;
      bool ready = true;
      try {
        if (expiry) {
          g->inherit = 0;
          g->fast_switch = 0;
        } else {
          g->inherit = (reference_known_ && g->can_update(*reference_)) ? 1 : 0;
          g->fast_switch =
              (g->inherit && is_fast_switch(bytes, size, last_bytes_.data(), last_bytes_.size()))
                  ? 1
                  : 0;
          if (!g->fast_switch) rt_.preroll(*g, g->inherit != 0);
        }
        next_bytes.assign(bytes, bytes + size);
        next_reference = clone_of(*g);
      } catch (const std::bad_alloc&) {
        ready = false;                       // a failed load for this pass
        if (!expiry) lease = renewed_lease;  // the candidate's lease does not apply
      }
      if (ready) {
        prior_bytes_ = std::move(last_bytes_);
        prior_sequence_ = reference_sequence_;
        prior_known_ = reference_known_;
        last_bytes_ = std::move(next_bytes);
        free_engine(reference_);
        reference_ = next_reference;
        reference_known_ = true;
        g->predecessor = prior_sequence_;  // the graph it was judged against
        ++counter_;
        g->sequence = counter_;
        reference_sequence_ = counter_;
        rt_.pending.exchange(g);
        g = nullptr;
        rt_.published_revision = publication_revision;
        rt_.expired = publication_expired ? 1 : 0;
        if (!expiry) {
          last_hash_ = env.payload_hash;
          lease = env.expires_ms;
        }
      }
    }
    PublishedGraph::release(g);
  }
  PublishedGraph::release(candidate);
  PublishedGraph::release(fallback);

  // 8. The lease in force.
  lease_ = lease;

  // 9. Status file.
  write_status();
}

void LiveControl::write_status() noexcept {
  const std::uint64_t t = now();
  const std::uint64_t revision = rt_.revision.load();
  const std::uint64_t audible = rt_.audible_revision.load();
  if (!(t - last_status_ms_ > 199 || revision != status_revision_ || audible != status_audible_))
    return;
  EngineStatus s;
  s.revision = revision;
  s.audible_revision = audible;
  s.output_clock = rt_.output_clock.load() != 0;
  s.waiting_revision = rt_.waiting_revision.load();
  s.frames = rt_.frames.load();
  s.latency_samples = rt_.latency_samples.load();
  s.time_ms = t;
  s.expired = rt_.expired != 0;
  s.input_peak_million = rt_.input_peak_million.load();
  s.output_peak_million = rt_.output_peak_million.load();
  s.comparison_delta_millidb = rt_.comparison_delta_millidb.load();
  s.comparison_gain = rt_.comparison_gain.load();
  s.comparison_measured = rt_.comparison_measured.load() != 0;
  try {
    const std::string text = format_status(s);
    write_whole_file(status_path_, text.data(), text.size());
  } catch (const std::bad_alloc&) {}
  status_revision_ = revision;
  status_audible_ = audible;
  last_status_ms_ = t;
}

}  // namespace corvane
