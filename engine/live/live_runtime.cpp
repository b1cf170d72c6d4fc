// Live runtime: start, stop, the audio side (adoption, hold, crossfade,
// retirement, status figures) and the preroll that the control side runs.
#include "engine/live/live_runtime.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <new>

#include "engine/elementary.h"
#include "engine/live/control_file.h"
#include "platform/windows/kernel.h"

namespace corvane {
namespace {

// The scratch buffers in run_discarding and catch_up hold 64 interleaved frames of this many
// channels each.
constexpr int kChannels = GraphEngine::kMaxChannels;

// Frames in 0.4 s at `rate`, truncated; 0 for a non-positive rate. At 48000 this gives 19200, the
// measurement length a held match needs before the transition goes on.
std::uint64_t threshold_frames(std::int32_t rate) {
  const double t = 0.4 * static_cast<double>(rate);
  return t > 0.0 ? static_cast<std::uint64_t>(t) : 0;
}

// Runs g over n interleaved frames of `in`, the output discarded.
void run_discarding(PublishedGraph& g, const float* in, std::uint64_t n, bool bypass) noexcept {
  // Chunks of 64 frames with a shorter last one: n = 150 runs as 64, 64 and 22. Each chunk starts
  // `m * width` floats into the interleaved input.
  constexpr int kFrames = 64;
  float out[kFrames * kChannels];
  const auto width = static_cast<std::uint64_t>(g.inputs);
  for (std::uint64_t m = 0; m < n; m += kFrames) {
    const int k = static_cast<int>(std::min<std::uint64_t>(kFrames, n - m));
    g.process_block(in + m * width, out, k, bypass);
  }
}

// The peak is capped at 100 before scaling, so the product stays within 1e8 and fits int32. For
// example, 0.5 becomes 500000.
std::int32_t scaled_peak(double peak) {
  const float p = std::min(static_cast<float>(peak), 100.0f);
  return static_cast<std::int32_t>(p * 1000000.0f);
}

}  // namespace

LiveGraphRuntime::LiveGraphRuntime() = default;

LiveGraphRuntime::~LiveGraphRuntime() { stop(); }

bool LiveGraphRuntime::start(const void* data, std::size_t size, const std::string& path,
                             LiveControlMode mode) {
  // When the load fails, start returns false before anything is allocated or assigned.
  EngineOwner<PublishedGraph> loaded = EngineOwner<PublishedGraph>::load(data, size);
  if (!loaded) return false;
  loaded->revision = 0;
  PublishedGraph* g = loaded.release();
  current = g;  // from here on stop() frees it, whatever fails below
  const auto* bytes = static_cast<const std::uint8_t*>(data);
  initial_graph.assign(bytes, bytes + size);
  inputs = g->inputs;
  outputs = g->outputs;
  sample_rate = g->sample_rate;
  // The history is a ring of three seconds of sanitised input: at 48000 that is 144000 rows of
  // `inputs` atomics. The preroll and catch_up read it back from the control side.
  history_frames = 3 * sample_rate;
  history = std::make_unique<std::atomic<float>[]>(static_cast<std::size_t>(inputs) *
                                                   static_cast<std::size_t>(history_frames));
  // One area split three ways by run_stretch: kStretchFrames rows of input, then the same number
  // of rows for each of the current and outgoing graphs' outputs.
  stretch = std::make_unique<float[]>(static_cast<std::size_t>(kStretchFrames) *
                                     static_cast<std::size_t>(inputs + 2 * outputs));
  latency_samples.exchange(g->latency());
  control_path = path;
  // The control side is built last among these because its constructor reads control_path and
  // initial_graph.
  control_side = std::make_unique<LiveControl>(*this);
  running.exchange(1);
  // In manual mode no thread starts, and the caller runs control()->pass() itself. When the thread
  // cannot be created, running is cleared and the exception propagates; current is still freed by
  // stop().
  if (mode == LiveControlMode::thread) {
    try {
      control_thread = std::make_unique<platform::Thread>();
      control_thread->start([this] { control_loop(); });
    } catch (...) {
      running.exchange(0);
      throw;
    }
  }
  return true;
}

void LiveGraphRuntime::stop_control() noexcept {
  // Clearing running first makes control_loop leave at its next check, so the join returns. Join
  // errors are swallowed to keep this noexcept.
  running.exchange(0);
  try {
    if (control_thread != nullptr && control_thread->joinable()) control_thread->join();
  } catch (...) {}
}

void LiveGraphRuntime::stop() noexcept {
  // The control thread is joined before any graph or the control side is freed, so no pass runs
  // while they go.
  stop_control();
  free_engine(current);
  free_engine(outgoing);
  current = nullptr;
  outgoing = nullptr;
  free_engine(pending.exchange(nullptr));
  free_engine(retired.exchange(nullptr));
  control_side.reset();
  std::vector<std::uint8_t>().swap(initial_graph);
  std::string().swap(control_path);
  history.reset();
  history_frames = 0;
  stretch.reset();
}

void LiveGraphRuntime::control_loop() {
  while (running.load() != 0) {
    control_side->pass();
    win::Sleep(5);
  }
  // Runs on the control thread once the loop ends, freeing the control side's reference graph and
  // byte copies.
  control_side->release();
}

void LiveGraphRuntime::catch_up(PublishedGraph& g, std::uint64_t from, std::uint64_t to,
                                bool bypass) noexcept {
  constexpr std::uint64_t kFrames = 64;
  float in[kFrames * kChannels];
  const auto rows = static_cast<std::uint64_t>(history_frames);
  const auto width = static_cast<std::uint64_t>(inputs);
  // Feeds frames [from, to) from the ring, with row index modulo history_frames. The caller keeps
  // `to - from` within the history so that the rows read are not yet overwritten.
  for (std::uint64_t n = from; n < to; n += kFrames) {
    const std::uint64_t count = std::min(kFrames, to - n);
    for (std::uint64_t m = 0; m < count; ++m) {
      const std::atomic<float>* row = &history[((n + m) % rows) * width];
      for (std::uint64_t c = 0; c < width; ++c)
        in[m * width + c] = row[c].load(std::memory_order_relaxed);
    }
    run_discarding(g, in, count, bypass);
  }
}

bool LiveGraphRuntime::preroll(PublishedGraph& g, bool inherit, PrerollStep after_copy,
                               void* context) {
  const std::uint64_t f0 = frames.load();
  // A graph that inherits needs 0.55 s of warm-up, any other 1.5 s: 26400 or 72000 frames at
  // 48000. The amount is capped by the frames heard so far.
  const auto want =
      static_cast<std::uint64_t>((inherit ? 0.55 : 1.5) * static_cast<double>(sample_rate));
  const std::uint64_t n = std::min(f0, want);
  // Under 0.5 s of history (24000 frames at 48000), there is no preroll and the caller hands the
  // graph over unwarmed.
  if (n < static_cast<std::uint64_t>(0.5 * static_cast<double>(sample_rate))) return false;
  const auto rows = static_cast<std::uint64_t>(history_frames);
  const auto width = static_cast<std::size_t>(inputs);
  std::vector<float> copied(static_cast<std::size_t>(n) * width);  // may throw: a failed load
  for (std::uint64_t m = 0; m < n; ++m) {
    const std::atomic<float>* row = &history[((f0 - n + m) % rows) * width];
    for (std::size_t c = 0; c < width; ++c)
      copied[static_cast<std::size_t>(m) * width + c] = row[c].load(std::memory_order_relaxed);
  }
  // The hook runs between the copy and the overwrite check, so frames the audio thread adds during
  // it count against the check.
  if (after_copy != nullptr) after_copy(context);
  if (frames.load() - f0 > rows - n) return false;  // rows may have been overwritten meanwhile
  // A graph that starts dry stays dry while it warms up, so it never arrives processed.
  const bool bypass = g.start_dry != 0;
  run_discarding(g, copied.data(), n, bypass);
  std::uint64_t p = f0;
  // Up to four rounds chase the audio thread: each one feeds the frames written since the last. A
  // gap of a whole history aborts, and preroll_end records the last frame fed.
  for (int round = 0; round < 4; ++round) {
    const std::uint64_t now = frames.load();
    if (now - p >= rows) return false;
    catch_up(g, p, now, bypass);
    p = now;
  }
  g.preroll_end = p;
  g.prerolled = 1;
  g.finish_live_preroll();
  return true;
}

void LiveGraphRuntime::adopt(int count) noexcept {
  // While a transition runs, nothing new is adopted. The one exception reinstates the old graph
  // and puts the measuring one in the retired slot; the pending graph is then taken on a later
  // block.
  if (outgoing != nullptr) {
    // A newer graph replaces one that is still measuring: the old graph is reinstated.
    if (matching && pending.load() != nullptr && retired.load() == nullptr) {
      retired.exchange(current);
      current = outgoing;
      outgoing = nullptr;
      matching = 0;
    }
    return;
  }
  // The retired slot holds one graph, and this transition's retirement will need it. Adoption
  // waits until the control side has collected what is there.
  if (retired.load() != nullptr) return;
  PublishedGraph* s = pending.exchange(nullptr);
  if (s == nullptr) return;
  const std::uint64_t now = frames.load();
  if (s->prerolled) {
    // The limit is max(sample_rate / 10, count), which is 4800 at 48000 with 64-frame blocks.
    // Beyond it the graph is sent back, stored in retired before the stale flag is raised.
    const std::uint64_t lag = now - s->preroll_end;
    const std::uint64_t limit = std::max<std::uint64_t>(
        static_cast<std::uint64_t>(sample_rate / 10), static_cast<std::uint64_t>(count));
    if (lag > limit) {
      s->returned = 1;
      retired.exchange(s);
      preroll_stale.exchange(1);
      return;
    }
  }
  outgoing = current;
  current = s;
  // Linked means the graph was prepared against exactly the graph now outgoing. Otherwise a
  // prerolled graph is fed the frames since its preroll ended.
  const bool linked = s->inherit == 1 && s->predecessor == outgoing->sequence;
  if (s->prerolled && !linked) catch_up(*s, s->preroll_end, now, s->start_dry != 0);
  current->inherit_match(*outgoing);

  // The fade lasts 25 ms unless the level estimates differ by more than 0.5 dB. Then it is d / 12
  // seconds clamped to 0.12..0.75: a level ratio of 2 gives d ≈ 6.02 and 0.5 s.
  double seconds = 0.025;
  if (!current->fast_switch) {
    const double m = outgoing->level_estimate();
    const double v = current->level_estimate();
    if (current->input_gain > 0.0 && m > 1e-8 && v > 1e-8) {
      const double d = std::fabs(20.0 * elementary::log10(v / m));
      if (d > 0.5) seconds = std::clamp(d / 12.0, 0.12, 0.75);
    }
  }
  // fade_len is at least 1, so the division in mix_frame never sees zero.
  fade_len = std::max<std::int32_t>(
      1, static_cast<std::int32_t>(seconds * static_cast<double>(sample_rate)));
  // Matching holds the new graph back while its match measures, and only after an outgoing graph
  // with zero input gain.
  matching = (outgoing->input_gain == 0.0 && current->match.active == 1 &&
              current->match.measured_frames < threshold_frames(sample_rate))
                 ? 1
                 : 0;
  if (linked) {
    inherited = 1;
    current->inherit_stream(*outgoing, current->fast_switch != 0);
    // A fast switch needs no hold; other linked graphs hold for their transition warm-up.
    hold = current->fast_switch ? 0 : current->transition_warmup();
  } else {
    inherited = 0;
    // A prerolled graph is already warm, so only an unprerolled one holds.
    hold = current->prerolled ? 0 : current->transition_warmup();
  }
  fade_pos = 0;
}

void LiveGraphRuntime::process(float* const* in, float* const* out, int count,
                               bool bypass) noexcept {
  if (count < 0) count = 0;
  if (current == nullptr) {  // not started
    for (int c = 0; c < outputs; ++c)
      if (out != nullptr && out[c] != nullptr) std::fill_n(out[c], count, 0.0f);
    return;
  }
  // Adoption is checked once per block, before any frame is processed.
  adopt(count);

  double in_peak = 0.0, out_peak = 0.0;
  // Peaks gather across stretches. frames advances only in publish_status, after all stretches
  // have read it.
  for (int start = 0; start < count; start += kStretchFrames)
    run_stretch(in, out, start, std::min(kStretchFrames, count - start), bypass, in_peak, out_peak);
  publish_status(in_peak, out_peak, count);
}

// Frames of a transition that is not measuring up to and including the one
// in which the outgoing graph retires: the hold, then the fade to G = 1.
int LiveGraphRuntime::frames_until_retired() const noexcept {
  // With hold 10, fade_len 1200 and fade_pos 0, this gives 1211, capped at kStretchFrames. The +1
  // is the frame where G reaches 1 and the outgoing graph retires.
  const std::int64_t held = std::max<std::int32_t>(hold, 0);
  const std::int64_t fading = std::max<std::int64_t>(std::int64_t{fade_len} - fade_pos, 0);
  return static_cast<int>(std::min<std::int64_t>(held + fading + 1, kStretchFrames));
}

// One frame of a transition: the hold or fade step on the two graphs'
// outputs (the mix replaces `fresh`), and the outgoing graph's retirement
// when G reaches 1.
void LiveGraphRuntime::mix_frame(float* fresh, const float* old, std::uint64_t frame) noexcept {
  bool holding;
  // While the match still measures, the hold stays at least 1. When it ends, the hold stretches to
  // cover the current graph's latency.
  if (matching && current->match.measured_frames < threshold_frames(sample_rate)) {
    hold = std::max(1, hold);
    holding = true;
  } else if (matching) {
    current->finish_held_match();
    hold = std::max(hold, current->latency());
    matching = 0;
    holding = hold > 0;
  } else {
    holding = hold >= 1;
  }
  // G is 0 while holding, so only the outgoing graph is heard; then G rises linearly. With
  // fade_pos 300 of 1200, the mix is 0.75 old plus 0.25 new.
  const double g =
      holding ? 0.0 : std::min(1.0, static_cast<double>(fade_pos) / static_cast<double>(fade_len));
  for (int c = 0; c < outputs; ++c)
    fresh[c] = static_cast<float>(static_cast<double>(old[c]) * (1.0 - g) +
                                  static_cast<double>(fresh[c]) * g);
  if (holding)
    --hold;
  else
    ++fade_pos;
  // At G = 1 the outgoing graph goes to the retired slot. The revision becomes audible from the
  // next frame.
  if (g >= 1.0) {
    retired.exchange(outgoing);
    outgoing = nullptr;
    revision_frame.exchange(frame + 1);
    revision.exchange(current->revision);
  }
}

// Frames start .. start + count - 1 of the block (count <= kStretchFrames):
// the sanitised input into the history and the stretch, the graphs over it
// (frame by frame while a held-back measurement may end, as its end changes
// the current graph's gains), the transition's mix and the outputs.
void LiveGraphRuntime::run_stretch(float* const* in, float* const* out, int start, int count,
                                   bool bypass, double& input_peak,
                                   double& output_peak) noexcept {
  // This stretch's absolute first frame.
  const std::uint64_t first = frames.load() + static_cast<std::uint64_t>(start);
  const auto rows = static_cast<std::uint64_t>(history_frames);
  float* const x = stretch.get();
  float* const fresh = x + static_cast<std::size_t>(kStretchFrames) * inputs;
  float* const old = fresh + static_cast<std::size_t>(kStretchFrames) * outputs;
  for (int k = 0; k < count; ++k) {
    float* const row_in = x + static_cast<std::size_t>(k) * inputs;
    std::atomic<float>* row = &history[((first + static_cast<std::uint64_t>(k)) % rows) *
                                       static_cast<std::uint64_t>(inputs)];
    for (int c = 0; c < inputs; ++c) {
      // Missing channels read as zero and non-finite samples become 0. The graphs and the history
      // therefore see the same input, and preroll and catch_up replay what was heard.
      float v = (in != nullptr && in[c] != nullptr) ? in[c][start + k] : 0.0f;
      if (!std::isfinite(v)) v = 0.0f;
      row_in[c] = v;
      input_peak = std::max(input_peak, static_cast<double>(std::fabs(v)));
      row[c].store(v, std::memory_order_relaxed);
    }
  }
  for (int k = 0; k < count;) {
    const float* const at = x + static_cast<std::size_t>(k) * inputs;
    float* const now = fresh + static_cast<std::size_t>(k) * outputs;
    float* const then = old + static_cast<std::size_t>(k) * outputs;
    // While matching, one frame at a time; otherwise the rest of the stretch at once.
    const int n = outgoing != nullptr && matching ? 1 : count - k;
    current->process_block(at, now, n, bypass || current->start_dry);
    if (outgoing != nullptr) {
      // The outgoing graph runs only up to the frame it retires in. Frames after that keep the
      // current graph's output unmixed.
      const int m = matching ? 1 : std::min(n, frames_until_retired());
      outgoing->process_block(at, then, m, bypass || outgoing->start_dry);
      for (int j = 0; j < m && outgoing != nullptr; ++j)
        mix_frame(now + static_cast<std::size_t>(j) * outputs,
                  then + static_cast<std::size_t>(j) * outputs,
                  first + static_cast<std::uint64_t>(k + j));
    }
    k += n;
  }
  for (int k = 0; k < count; ++k) {
    const float* const result = fresh + static_cast<std::size_t>(k) * outputs;
    for (int c = 0; c < outputs; ++c) {
      if (out != nullptr && out[c] != nullptr) out[c][start + k] = result[c];
      // The peak covers the final output even where no output buffer is given.
      output_peak = std::max(output_peak, static_cast<double>(std::fabs(result[c])));
    }
  }
}

void LiveGraphRuntime::publish_status(double input_peak, double output_peak, int count) noexcept {
  // The revision held back by a measuring match, else 0.
  waiting_revision.exchange(matching ? current->revision : 0);
  std::int32_t latency = current->latency();
  // During a transition, the larger of the two graphs' latencies is reported.
  if (outgoing != nullptr) latency = std::max(latency, outgoing->latency());
  latency_samples.exchange(latency);

  const ComparisonMeter meter = current->comparison_meter();
  const double delta = meter.delta_db;
  // Millidecibels, clamped to ±120 dB: -3.5 dB gives -3500.
  comparison_delta_millidb.exchange(
      delta < -120.0 ? -120000 : static_cast<std::int32_t>(std::min(delta, 120.0) * 1000.0));
  comparison_measured.exchange(outgoing == nullptr && meter.measured ? 1 : 0);
  comparison_gain.exchange(1.0);
  // Advanced after the block, so the control side's preroll sees only rows already written to the
  // history.
  frames.fetch_add(static_cast<std::uint64_t>(count));
  input_peak_million.exchange(count > 0 ? scaled_peak(input_peak) : 0);
  output_peak_million.exchange(count > 0 ? scaled_peak(output_peak) : 0);
}

}  // namespace corvane
