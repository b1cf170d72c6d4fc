// Live runtime, control side: one pass of the control loop over the control
// envelope, the lease, the expiry fallback, publication and the status file.
#include <limits>
#include <new>
#include <utility>

#include "engine/live/control_file.h"
#include "engine/live/live_runtime.h"
#include "platform/windows/kernel.h"

namespace corvane {
namespace {

using GraphOwner = EngineOwner<PublishedGraph>;

std::uint64_t system_clock(void*) { return platform::unix_time_ms(); }

// The whole file at `path`; empty when it cannot be read or memory runs out.
std::vector<std::uint8_t> read_file(const std::string& path) noexcept {
  try {
    FileHandle h = open_for_read(path);
    std::vector<std::uint8_t> bytes = read_whole_file(h);
    close_file(h);
    return bytes;
  } catch (const std::bad_alloc&) {
    return {};
  }
}

}  // namespace

struct LiveControl::PassState {
  std::vector<std::uint8_t> file;  // the control envelope's bytes; env points into them
  ControlEnvelope env;
  std::uint64_t lease = 0;          // the lease the pass leaves in force
  std::uint64_t renewed_lease = 0;  // the lease before any candidate
  GraphOwner candidate;             // the envelope's new revision, loaded and fitting
  bool candidate_tried = false;     // its load was attempted in this pass
  bool expiry = false;              // the lease or the envelope has expired
  // What is offered for publication: the envelope's payload, or at expiry
  // the description of the fallback graph.
  bool offered = false;
  const std::uint8_t* bytes = nullptr;
  std::size_t size = 0;
  std::uint64_t revision = 0;
  bool expired = false;
  GraphOwner fallback;
};

LiveControl::LiveControl(LiveGraphRuntime& runtime)
    : rt_(runtime),
      clock_(&system_clock),
      base_path_(runtime.control_path + ".base"),
      status_path_(runtime.control_path + ".status") {
  last_bytes_ = rt_.initial_graph;
  prior_bytes_ = rt_.initial_graph;
  reference_ = EngineOwner<>::try_load(rt_.initial_graph.data(), rt_.initial_graph.size());
  if (!reference_) throw std::bad_alloc();  // it loaded once already: only memory can fail
}

LiveControl::~LiveControl() { release(); }

void LiveControl::release() noexcept {
  reference_.reset();
  reference_known_ = false;
  std::vector<std::uint8_t>().swap(last_bytes_);
  std::vector<std::uint8_t>().swap(prior_bytes_);
  prior_known_ = false;
}

void LiveControl::set_clock(Clock clock, void* context) noexcept {
  clock_ = clock != nullptr ? clock : &system_clock;
  clock_context_ = clock != nullptr ? context : nullptr;
}

bool LiveControl::matches_runtime(const GraphEngine& g) const noexcept {
  return g.inputs == rt_.inputs && g.outputs == rt_.outputs && g.sample_rate == rt_.sample_rate;
}

void LiveControl::pass() noexcept {
  collect_retired();
  if (rt_.preroll_stale.exchange(0) != 0) resend_after_stale_preroll();
  PassState s;
  s.file = read_file(rt_.control_path);
  s.env = parse_envelope(s.file.data(), s.file.size());
  renew_lease(s);
  load_candidate(s);
  choose_offer(s);
  publish(s);
  // What was not published goes before the status write, which allocates.
  s.candidate.reset();
  s.fallback.reset();
  lease_ = s.lease;
  write_status();
}

// Graphs handed back by the audio thread, adopted and replaced or sent back
// unheard; a graph sent back is remembered for resend_after_stale_preroll.
void LiveControl::collect_retired() noexcept {
  PublishedGraph* r = rt_.retired.exchange(nullptr);
  if (r == nullptr) return;
  if (r->returned) {
    stale_seen_ = true;
    stale_sequence_ = r->sequence;
  }
  free_engine(r);
}

// A pre-rolled graph arrived too late and was sent back: the envelope is
// published again, judged against what the audio thread actually kept.
void LiveControl::resend_after_stale_preroll() noexcept {
  rt_.published_revision = std::numeric_limits<std::uint64_t>::max();
  collect_retired();  // the stale graph is stored before the flag is raised
  if (!stale_seen_) return;
  if (stale_sequence_ == reference_sequence_)
    revert_reference();
  else if (stale_sequence_ == prior_sequence_)
    prior_known_ = false;
  stale_seen_ = false;
}

// The graph published last was sent back unheard: judge the next graph
// against the one published before it, which is what the audio thread kept.
void LiveControl::revert_reference() noexcept {
  reference_known_ = false;
  if (!prior_known_) return;
  EngineOwner<> g = EngineOwner<>::try_load(prior_bytes_.data(), prior_bytes_.size());
  if (!g) return;
  try {
    last_bytes_ = prior_bytes_;
  } catch (const std::bad_alloc&) {
    return;
  }
  reference_ = std::move(g);
  reference_sequence_ = prior_sequence_;
  reference_known_ = true;
}

// An envelope that still carries the revision already published extends its lease.
void LiveControl::renew_lease(PassState& s) const noexcept {
  const ControlEnvelope& env = s.env;
  s.lease = lease_;
  if (env.valid && env.revision == rt_.published_revision && env.payload_hash == last_hash_)
    s.lease = env.expires_ms;
  s.renewed_lease = s.lease;
}

// A new, unexpired revision is loaded while the pending slot is free; once it
// fits the runtime its lease is the one that counts for the expiry check.
void LiveControl::load_candidate(PassState& s) noexcept {
  const ControlEnvelope& env = s.env;
  if (!(env.valid && (env.expires_ms == 0 || env.expires_ms > now()) &&
        env.revision != rt_.published_revision && rt_.pending.load() == nullptr))
    return;
  s.candidate_tried = true;
  GraphOwner g = GraphOwner::try_load(env.payload, env.payload_length);
  if (!g) return;
  g->revision = env.revision;
  if (!matches_runtime(*g)) return;
  s.candidate = std::move(g);
  s.lease = env.expires_ms;
}

// At expiry the fallback graph is offered instead of anything the envelope
// carries; otherwise a valid envelope offers its payload.
void LiveControl::choose_offer(PassState& s) noexcept {
  const ControlEnvelope& env = s.env;
  s.expiry = (s.lease != 0 && now() > s.lease) ||
             (env.valid && env.expires_ms != 0 && now() > env.expires_ms);
  if (s.expiry) {
    s.candidate.reset();
    s.expired = true;
    s.offered = true;
    // The fallback is loaded only when it can be published in this pass.
    if ((rt_.published_revision != 0 || rt_.expired == 0) && rt_.pending.load() == nullptr) {
      s.fallback = load_fallback();
      if (s.fallback) {
        s.bytes = s.fallback->source.data();
        s.size = s.fallback->source.size();
      }
    }
  } else if (env.valid) {
    s.bytes = env.payload;
    s.size = env.payload_length;
    s.revision = env.revision;
    s.offered = true;
  }
}

// The base graph beside the control file when it loads and fits the runtime,
// else the initial graph; empty when neither loads.
GraphOwner LiveControl::load_fallback() noexcept {
  const std::vector<std::uint8_t> base = read_file(base_path_);
  GraphOwner g;
  if (!base.empty()) {
    g = GraphOwner::try_load(base.data(), base.size());
    if (g && !matches_runtime(*g)) g.reset();
  }
  if (!g) g = GraphOwner::try_load(rt_.initial_graph.data(), rt_.initial_graph.size());
  return g;
}

// Publishes the offer when the pending slot is free and the offer differs from
// what is published in its revision or its expiry state. Memory running out
// on the way is a failed load: nothing is published in this pass.
void LiveControl::publish(PassState& s) noexcept {
  const ControlEnvelope& env = s.env;
  if (!(s.offered && s.size != 0 && rt_.pending.load() == nullptr &&
        (s.revision != rt_.published_revision || s.expired != (rt_.expired != 0))))
    return;
  GraphOwner g = std::move(s.expiry ? s.fallback : s.candidate);
  // A payload that failed as the candidate would fail again; one at its
  // expiry instant is not loaded.
  if (!g && !s.expiry && !s.candidate_tried && (env.expires_ms == 0 || env.expires_ms > now()))
    g = GraphOwner::try_load(s.bytes, s.size);
  if (!g || !matches_runtime(*g)) return;
  g->revision = s.revision;
  EngineOwner<> next_reference;
  std::vector<std::uint8_t> next_bytes;
  try {
    prepare_handover(*g, s);
    next_bytes.assign(s.bytes, s.bytes + s.size);
    next_reference = EngineOwner<>::clone(*g);
  } catch (const std::bad_alloc&) {
    if (!s.expiry) s.lease = s.renewed_lease;  // the candidate's lease does not apply
    return;
  }
  g->sequence = advance_reference(std::move(next_reference), std::move(next_bytes));
  g->predecessor = prior_sequence_;  // the graph it was judged against
  rt_.pending.exchange(g.release());
  rt_.published_revision = s.revision;
  rt_.expired = s.expired ? 1 : 0;
  if (!s.expiry) {
    last_hash_ = env.payload_hash;
    s.lease = env.expires_ms;
  }
}

// How the audio thread is to take g over from the graph published last: a
// fallback never inherits; a graph that differs only in start_dry switches at
// once, any other is pre-rolled so that it arrives warm. Throws std::bad_alloc.
void LiveControl::prepare_handover(PublishedGraph& g, const PassState& s) {
  if (s.expiry) {
    g.inherit = 0;
    g.fast_switch = 0;
    return;
  }
  g.inherit = (reference_known_ && g.can_update(*reference_)) ? 1 : 0;
  const bool fast_switch =
      g.inherit && is_fast_switch(s.bytes, s.size, last_bytes_.data(), last_bytes_.size());
  g.fast_switch = fast_switch ? 1 : 0;
  if (!g.fast_switch) rt_.preroll(g, g.inherit != 0);
}

// The graph just published becomes the reference the next one is judged
// against; the one before it stays known in case the audio thread sends the
// new one back unheard. Returns the new publication's sequence.
std::uint64_t LiveControl::advance_reference(EngineOwner<> next,
                                             std::vector<std::uint8_t> next_bytes) noexcept {
  prior_bytes_ = std::move(last_bytes_);
  prior_sequence_ = reference_sequence_;
  prior_known_ = reference_known_;
  last_bytes_ = std::move(next_bytes);
  reference_ = std::move(next);
  reference_known_ = true;
  ++counter_;
  reference_sequence_ = counter_;
  return counter_;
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
