#pragma once
// Live runtime: swaps graphs in a running stream without a gap, a click or a
// jump in loudness. The control thread reads the control envelope, loads,
// pre-rolls and publishes graphs; the audio thread adopts them, holds the old
// graph while the new one warms up or measures, crossfades and retires the
// old one. The two meet only through the pending and retired slots and the
// status atomics.
//
//   LiveGraphRuntime rt;
//   if (!rt.start(bytes, size, control_path)) { rt.stop(); /* invalid graph */ }
//   ... audio thread: rt.process(in, out, frames, bypass) ...
//   rt.stop();
//
// For tests and simulated systems, start(..., LiveControlMode::manual) starts
// no control thread; the owner then runs control passes itself through
// control() with a clock of its choosing.
#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "engine/engine_owner.h"
#include "engine/graph_engine.h"

namespace corvane {

namespace platform {
class Thread;
}

// A graph with its publication tail; owned by one place at a time: the
// control thread (an EngineOwner), the pending slot, the audio thread, the
// retired slot. Whoever holds it last frees it with free_engine.
struct PublishedGraph : GraphEngine {
  std::uint64_t revision = 0;     // envelope revision; 0 for initial and fallback graphs
  std::uint64_t sequence = 0;     // publication number, 1, 2, ...; 0 for the initial graph
  std::uint64_t predecessor = 0;  // sequence of the graph it was judged against
  std::uint64_t preroll_end = 0;  // runtime frame up to which preroll ran it
  std::uint8_t inherit = 0;       // can_update against that graph held
  std::uint8_t fast_switch = 0;   // differs from that graph only in start_dry
  std::uint8_t prerolled = 0;     // preroll completed
  std::uint8_t returned = 0;      // sent back unadopted (its preroll lagged)
};

enum class LiveControlMode { thread, manual };

class LiveControl;

struct LiveGraphRuntime {
  LiveGraphRuntime();
  ~LiveGraphRuntime();  // stops when still running
  LiveGraphRuntime(const LiveGraphRuntime&) = delete;
  LiveGraphRuntime& operator=(const LiveGraphRuntime&) = delete;

  // Loads the initial graph and starts the control thread on control_path.
  // False when the description does not load (then only stop may follow).
  // Allocation and thread-start failures propagate as exceptions.
  bool start(const void* data, std::size_t size, const std::string& control_path,
             LiveControlMode mode = LiveControlMode::thread);

  // Audio thread: one block of `count` deinterleaved frames; null channel
  // pointers read as silence or are skipped. No allocation, no lock.
  void process(float* const* in, float* const* out, int count, bool bypass) noexcept;

  // Ends the control thread while the audio side may still run: no more
  // envelope reads, publications or status writes. Always returns.
  void stop_control() noexcept;

  // Last call: ends the control thread and frees every graph. Always returns.
  void stop() noexcept;

  // Body of the control thread: passes every 5 ms while running is set.
  void control_loop();
  // Control thread: runs g over recent input so it arrives warm. True when
  // completed (g is then prerolled). `after_copy`, when given (tests), runs
  // between the copy of the history and the check that the audio thread has
  // not overwritten the copied rows meanwhile.
  using PrerollStep = void (*)(void* context);
  bool preroll(PublishedGraph& g, bool inherit, PrerollStep after_copy = nullptr,
               void* context = nullptr);

  // The control side (null before start and after stop); with
  // LiveControlMode::manual the owner calls its pass().
  LiveControl* control() noexcept { return control_side.get(); }

  // Audio side.
  PublishedGraph* current = nullptr;
  PublishedGraph* outgoing = nullptr;
  std::atomic<PublishedGraph*> pending{nullptr};
  std::atomic<PublishedGraph*> retired{nullptr};
  std::unique_ptr<std::atomic<float>[]> history;  // history_frames rows of `inputs` samples
  std::int32_t history_frames = 0;
  // The audio thread's interleaved stretch: kStretchFrames frames of input,
  // of the current graph's output and of the outgoing graph's output. A
  // stretch holds a batch of tail steps (GraphEngine::kTailBatch blocks).
  static constexpr int kStretchFrames = 1024;
  std::unique_ptr<float[]> stretch;

  // Status, single writer each.
  std::atomic<std::uint64_t> frames{0};
  std::atomic<std::uint64_t> revision{0};
  std::atomic<std::uint64_t> revision_frame{0};
  std::atomic<std::uint64_t> audible_revision{0};  // host
  std::atomic<std::uint64_t> waiting_revision{0};
  std::atomic<std::int32_t> input_peak_million{0};
  std::atomic<std::int32_t> output_peak_million{0};
  std::atomic<std::uint8_t> output_clock{0};     // host
  std::atomic<std::int32_t> latency_samples{0};  // what other threads read for latency
  std::atomic<std::uint8_t> preroll_stale{0};
  std::atomic<std::int32_t> comparison_delta_millidb{0};
  std::atomic<std::uint8_t> comparison_measured{0};
  std::atomic<double> comparison_gain{1.0};

  std::string control_path;
  std::vector<std::uint8_t> initial_graph;
  std::uint64_t published_revision = 0;  // control; u64 maximum forces a republish
  std::uint8_t expired = 0;              // control
  std::int32_t hold = 0;
  std::int32_t fade_pos = 0;
  std::int32_t fade_len = 1200;
  std::uint8_t inherited = 0;
  std::int32_t inputs = 0;
  std::int32_t outputs = 0;
  std::int32_t sample_rate = 0;
  std::uint8_t matching = 0;

 private:
  std::atomic<std::uint8_t> running{0};
  std::unique_ptr<platform::Thread> control_thread;  // made by start

  void adopt(int count) noexcept;
  void catch_up(PublishedGraph& g, std::uint64_t from, std::uint64_t to, bool bypass) noexcept;
  void publish_status(double input_peak, double output_peak, int count) noexcept;
  void run_stretch(float* const* in, float* const* out, int start, int count, bool bypass,
                   double& input_peak, double& output_peak) noexcept;
  int frames_until_retired() const noexcept;
  void mix_frame(float* fresh, const float* old, std::uint64_t frame) noexcept;

  std::unique_ptr<LiveControl> control_side;
};

// The control thread's state between passes and one pass of its loop.
class LiveControl {
 public:
  using Clock = std::uint64_t (*)(void* context);  // Unix milliseconds

  // Loads the reference from the runtime's initial graph; throws std::bad_alloc.
  explicit LiveControl(LiveGraphRuntime& runtime);
  ~LiveControl();
  LiveControl(const LiveControl&) = delete;
  LiveControl& operator=(const LiveControl&) = delete;

  // The clock read by every "now" of a pass; platform::unix_time_ms by default
  // (which follows simulated time when that is active).
  void set_clock(Clock clock, void* context) noexcept;

  // One pass: retired graph, stale preroll, envelope, expiry, publication,
  // status file. Never throws; an allocation failure fails that pass's load.
  void pass() noexcept;

  // Frees the reference and the kept bytes (end of the control thread).
  void release() noexcept;

  std::uint64_t lease() const noexcept { return lease_; }
  std::uint64_t publications() const noexcept { return counter_; }

 private:
  struct PassState;  // what one pass carries from stage to stage

  std::uint64_t now() const { return clock_(clock_context_); }
  void collect_retired() noexcept;
  void resend_after_stale_preroll() noexcept;
  void revert_reference() noexcept;
  void renew_lease(PassState& s) const noexcept;
  void load_candidate(PassState& s) noexcept;
  void choose_offer(PassState& s) noexcept;
  EngineOwner<PublishedGraph> load_fallback() noexcept;
  void publish(PassState& s) noexcept;
  void prepare_handover(PublishedGraph& g, const PassState& s);
  std::uint64_t advance_reference(EngineOwner<> next,
                                  std::vector<std::uint8_t> next_bytes) noexcept;
  bool matches_runtime(const GraphEngine& g) const noexcept;
  void write_status() noexcept;

  LiveGraphRuntime& rt_;
  Clock clock_;
  void* clock_context_ = nullptr;
  EngineOwner<> reference_;                // clone of the graph published last
  std::uint64_t reference_sequence_ = 0;   // its sequence
  std::vector<std::uint8_t> last_bytes_;   // its description
  bool reference_known_ = true;            // false: judge the next graph against nothing
  std::vector<std::uint8_t> prior_bytes_;  // the graph published before it
  std::uint64_t prior_sequence_ = 0;
  bool prior_known_ = true;
  std::uint64_t stale_sequence_ = 0;  // a graph sent back stale, 0 when none seen
  bool stale_seen_ = false;
  std::uint64_t lease_ = 0;
  std::uint32_t last_hash_ = 0;
  std::uint64_t counter_ = 0;
  std::uint64_t last_status_ms_ = 0;
  std::uint64_t status_revision_ = 0;
  std::uint64_t status_audible_ = 0;
  std::string base_path_;
  std::string status_path_;
};

}  // namespace corvane
