// The graph description loader: GraphEngine::load reads a description into
// a freshly initialised engine and checks every rule on the way.
#include "engine/graph_engine.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <new>

#include "engine/byte_reader.h"
#include "engine/elementary.h"
#include "engine/simd_level.h"

namespace corvane {
namespace {

constexpr std::uint64_t kMinSize = 64;
constexpr std::uint64_t kMaxSize = 16777216;
constexpr std::uint32_t kFlagStartDry = 1u << 0;
constexpr std::uint32_t kFlagQuietStart = 1u << 1;
constexpr std::uint32_t kFlagPassThrough = 1u << 2;
constexpr std::uint32_t kFlagLevelMatch = 1u << 3;
constexpr std::uint32_t kFlagOutputSection = 1u << 4;
constexpr std::uint32_t kFlagReverb = 1u << 5;
constexpr int kMaxBiquadsPerChannel = 512;
constexpr std::uint32_t kMaxTaps = 32768;
constexpr std::uint64_t kFirCostLimit = 240000000;
constexpr std::uint64_t kKernelCostLimit = 250000000;
constexpr double kBiquadBound = 64.0;
constexpr double kCrossfeedBound = 8.0;

// Bits of the level-match section's flags.
constexpr std::uint32_t kMatchAutoGain = 1u << 0;
constexpr std::uint32_t kMatchReferenceGain = 1u << 1;
constexpr std::uint32_t kMatchNoExtraAttenuation = 1u << 2;
constexpr std::uint32_t kMatchReservedValue = 1u << 5;
constexpr std::uint32_t kMatchMaxGain = 1u << 6;
constexpr std::uint32_t kMatchOneShot = 1u << 7;

bool in_range(std::int32_t v, std::int32_t lo, std::int32_t hi) { return v >= lo && v <= hi; }
bool in_range(double v, double lo, double hi) { return v >= lo && v <= hi; }

// Five coefficients b0 b1 b2 a1 a2 into a section with zero state.
BiquadSection read_section(ByteReader& r) {
  BiquadSection s;
  s.b0 = r.read_f64();
  s.b1 = r.read_f64();
  s.b2 = r.read_f64();
  s.a1 = r.read_f64();
  s.a2 = r.read_f64();
  return s;
}

bool valid(const BiquadSection& s, double bound) {
  return section_valid(s.b0, s.b1, s.b2, s.a1, s.a2, bound);
}

// The fixed header after the magic, as read and before any check.
struct Header {
  std::int32_t sample_rate = 0;
  std::int32_t inputs = 0;
  std::int32_t outputs = 0;
  std::int32_t fir_count = 0;
  std::int32_t biquad_count = 0;
  std::int32_t level_mode = 0;
  double input_gain = 0.0;
  double level_lift_db = 0.0;
  double level_offset_db = 0.0;
  std::int32_t alignment_delay = 0;
  std::uint32_t flags = 0;
};

Header read_header(ByteReader& r) {
  Header h;
  h.sample_rate = r.read_i32();
  h.inputs = r.read_i32();
  h.outputs = r.read_i32();
  h.fir_count = r.read_i32();
  h.biquad_count = r.read_i32();
  h.level_mode = r.read_i32();
  h.input_gain = r.read_f64();
  h.level_lift_db = r.read_f64();
  h.level_offset_db = r.read_f64();
  h.alignment_delay = r.read_i32();
  h.flags = r.read_u32();
  return h;
}

// The header's fields are stored before they are checked, so that a
// rejected load still shows the rate and channel counts it read.
void store_header(GraphEngine& e, const Header& h) {
  e.sample_rate = h.sample_rate;
  e.inputs = h.inputs;
  e.outputs = h.outputs;
  e.level_mode = h.level_mode;
  e.input_gain = h.input_gain;
  e.level_lift_db = h.level_lift_db;
  e.level_offset_db = h.level_offset_db;
  e.alignment_delay = h.alignment_delay;
  e.start_dry = (h.flags & kFlagStartDry) ? 1 : 0;
  e.quiet_start = (h.flags & kFlagQuietStart) ? 1 : 0;
  e.pass_through = (h.flags & kFlagPassThrough) ? 1 : 0;
}

bool header_valid(const Header& h) {
  return in_range(h.sample_rate, 44100, 192000) &&
         in_range(h.inputs, 1, GraphEngine::kMaxChannels) &&
         in_range(h.outputs, 1, GraphEngine::kMaxChannels) && in_range(h.fir_count, 1, 128) &&
         in_range(h.biquad_count, 0, 2048) && in_range(h.level_mode, 0, 2) &&
         in_range(h.input_gain, 0.0, 1.0) && in_range(h.level_lift_db, 0.0, 12.0) &&
         in_range(h.level_offset_db, 0.0, 96.0) && in_range(h.alignment_delay, 0, 32768) &&
         h.flags < 64;
}

// A pass-through graph starts dry and stays there: nothing in it may filter,
// level or delay, and its matrix is checked for the identity later.
bool pass_through_header_valid(const Header& h) {
  return h.flags == (kFlagStartDry | kFlagPassThrough) && h.inputs == h.outputs &&
         h.level_mode == 0 && h.biquad_count == 0 && h.input_gain == 1.0 && h.alignment_delay == 0;
}

// One record per output: its delay, which sizes that output's delay lines,
// and its matrix row. The output gain defaults to 1 until an output section
// says otherwise; the alignment line is re-sized when output kernels follow.
bool read_output_records(GraphEngine& e, ByteReader& r) {
  for (int o = 0; o < e.outputs; ++o) {
    const std::int32_t delay = r.read_i32();
    if (!r.ok || !in_range(delay, 0, e.sample_rate / 4)) return false;
    const std::size_t line = static_cast<std::size_t>(delay) + 1;
    e.wet_delay[o].reset(line);
    e.dry_delay_c[o].reset(line);
    e.dry_delay_d[o].reset(line);
    e.output_gain[o] = 1.0;
    e.dry_align[o].reset(static_cast<std::size_t>(e.alignment_delay) + 1);
    for (int i = 0; i < e.inputs; ++i) {
      const double v = r.read_f64();
      if (!r.ok || !(std::fabs(v) <= 4.0)) return false;
      e.matrix[o][i] = v;
    }
  }
  return true;
}

// Exact comparison: -0.0 counts as 0.0, anything else off the identity fails.
bool is_identity_matrix(const GraphEngine& e) {
  for (int o = 0; o < e.outputs; ++o)
    for (int i = 0; i < e.inputs; ++i)
      if (e.matrix[o][i] != (o == i ? 1.0 : 0.0)) return false;
  return true;
}

// Biquad records in file order, both sides in one list.
bool read_biquad_records(GraphEngine& e, ByteReader& r, int count) {
  int per_channel[2][GraphEngine::kMaxChannels] = {};
  e.biquads.reserve(static_cast<std::size_t>(count));
  for (int n = 0; n < count; ++n) {
    const std::uint32_t side = r.read_u32();
    const std::int32_t channel = r.read_i32();
    BiquadSection s = read_section(r);
    if (!r.ok || side > 1) return false;
    if (!in_range(channel, 0, (side == 0 ? e.inputs : e.outputs) - 1)) return false;
    if (!valid(s, kBiquadBound)) return false;
    if (++per_channel[side][channel] > kMaxBiquadsPerChannel) return false;
    s.side = side;
    s.channel = channel;
    e.biquads.push_back(s);
  }
  return true;
}

// The ranges of the list the frame walks for each side: up to the last
// input-side section, and from the first output-side one.
void index_biquad_sides(GraphEngine& e) {
  const int count = static_cast<int>(e.biquads.size());
  e.input_biquads_end = 0;
  e.output_biquads_begin = count;
  for (int n = 0; n < count; ++n) {
    if (e.biquads[static_cast<std::size_t>(n)].side == 0) e.input_biquads_end = n + 1;
    if (e.biquads[static_cast<std::size_t>(count - 1 - n)].side == 1)
      e.output_biquads_begin = count - 1 - n;
  }
}

bool read_fir_tap(ByteReader& r, double& tap) {
  tap = r.read_f64();
  return r.ok && std::fabs(tap) <= 32.0;
}

// One FIR record: the head is kept sparse (its non-zero taps indexed), the
// tail is cut into 128-tap partitions kept as spectra. Adds the kernel's
// share of the convolution cost to `cost`.
bool read_fir_record(GraphEngine& e, ByteReader& r, std::uint64_t& cost) {
  const std::int32_t out_index = r.read_i32();
  const std::int32_t in_index = r.read_i32();
  const std::uint32_t taps = r.read_u32();
  if (!r.ok || !in_range(out_index, 0, e.outputs - 1) || !in_range(in_index, 0, e.inputs - 1) ||
      taps < 1 || taps > kMaxTaps) {
    return false;
  }
  if (r.bytes_left < 8ull * taps) return false;  // the taps would run past the end
  const std::uint32_t parts = (std::max<std::uint32_t>(taps, 128) - 1) / 128;
  e.max_partitions = std::max(e.max_partitions, static_cast<std::int32_t>(parts));
  cost += parts + 1;
  FirKernel& k = e.firs.emplace_back();
  k.input = in_index;
  k.output = out_index;
  k.partitions.resize(parts);
  std::uint32_t t = 0;
  for (; t < taps && t < 128; ++t) {
    double v;
    if (!read_fir_tap(r, v)) return false;
    k.head[t] = v;
    if (v != 0.0) k.head_index[k.head_count++] = static_cast<std::int32_t>(t);
  }
  double block[GraphEngine::kBlock];
  for (std::uint32_t q = 0; q < parts; ++q) {
    std::memset(block, 0, sizeof block);
    for (int j = 0; j < GraphEngine::kBlock && t < taps; ++j, ++t)
      if (!read_fir_tap(r, block[j])) return false;
    spectrum_of_block(block, k.partitions[q]);
  }
  return true;
}

bool read_fir_records(GraphEngine& e, ByteReader& r, int count, std::uint64_t& cost) {
  e.firs.reserve(static_cast<std::size_t>(count));
  for (int n = 0; n < count; ++n)
    if (!read_fir_record(e, r, cost)) return false;
  return true;
}

// The units of the block step's walk (GraphEngine::tail_order): each
// starts with the first kernel not yet placed and takes every later kernel
// of the same input and partition count whose output is new to the unit and
// has no earlier kernel left to place, so each output's kernels stay in list
// order and the sums of the block step are unchanged.
void plan_tail_units(GraphEngine& e) {
  const int n = static_cast<int>(e.firs.size());
  std::vector<std::uint8_t> placed(static_cast<std::size_t>(n), 0);
  const auto kernel = [&](int k) -> const FirKernel& { return e.firs[static_cast<std::size_t>(k)]; };
  const auto ready = [&](int k) {
    for (int i = 0; i < k; ++i)
      if (!placed[static_cast<std::size_t>(i)] && kernel(i).output == kernel(k).output) return false;
    return true;
  };
  e.tail_order.clear();
  e.tail_units.assign(1, 0);
  for (int k = 0; k < n; ++k) {
    if (placed[static_cast<std::size_t>(k)]) continue;
    const int start = static_cast<int>(e.tail_order.size());
    std::uint32_t outputs = 0;  // bit o: the unit has a kernel of output o
    for (int j = k; j < n; ++j) {
      const FirKernel& c = kernel(j);
      const bool joins = j == k || (!placed[static_cast<std::size_t>(j)] &&
                                    c.input == kernel(k).input &&
                                    c.partitions.size() == kernel(k).partitions.size() &&
                                    !(outputs & (1u << c.output)) && ready(j));
      if (!joins) continue;
      placed[static_cast<std::size_t>(j)] = 1;
      outputs |= 1u << c.output;
      e.tail_order.push_back(j);
    }
    if (static_cast<int>(e.tail_order.size()) > start)
      e.tail_units.push_back(static_cast<std::int32_t>(e.tail_order.size()));
  }
}

// The 65-tap kernel of every output, with its index of non-zero taps and its
// reversed, repeated copy for the frame's dense sum. A kernel has unit gain at
// DC (its taps sum to 1) and a bounded absolute sum. The alignment lines are
// re-sized for the kernel's half width.
bool read_output_kernels(GraphEngine& e, ByteReader& r) {
  constexpr int kLength = GraphEngine::kKernelLength;
  const std::int32_t half = r.read_i32();
  if (!r.ok || half != 32) return false;
  e.kernel_half = half;
  std::uint64_t nonzero = 0;
  for (int o = 0; o < e.outputs; ++o) {
    double sum = 0.0, abs_sum = 0.0;
    e.kernel_count[o] = 0;
    for (int j = 0; j < kLength; ++j) {
      const double v = r.read_f64();
      if (!r.ok) return false;
      e.kernel_taps[o][j] = v;
      sum += v;
      abs_sum += std::fabs(v);
      if (v != 0.0) e.kernel_index[o][e.kernel_count[o]++] = j;
    }
    if (!(std::fabs(sum - 1.0) <= 1e-7) || !(abs_sum <= 4.0)) return false;
    for (int v = 0; v < 2 * kLength; ++v)
      e.kernel_taps_wrapped[o][v] = e.kernel_taps[o][(2 * kLength - 1 - v) % kLength];
    nonzero += static_cast<std::uint64_t>(e.kernel_count[o]);
    e.dry_align[o].reset(static_cast<std::size_t>(e.alignment_delay) + e.kernel_half + 1);
  }
  // Each non-zero tap runs three times a frame: processed path and both references.
  return 3ull * static_cast<std::uint64_t>(e.sample_rate) * nonzero <= kKernelCostLimit;
}

// Crossfeed pairs: no output is the source of two pairs, and, once all are
// read, no target is itself crossfed, so every pair reads its source as the
// stages before the crossfeed left it.
bool read_crossfeed_pairs(GraphEngine& e, ByteReader& r, std::uint32_t count) {
  e.crossfeed_pairs.reserve(count);
  bool is_source[GraphEngine::kMaxChannels] = {};
  for (std::uint32_t n = 0; n < count; ++n) {
    CrossfeedPair p;
    p.source = r.read_i32();
    p.target = r.read_i32();
    p.cross1 = read_section(r);
    p.cross2 = read_section(r);
    p.direct1 = read_section(r);
    p.direct2 = read_section(r);
    if (!r.ok || !in_range(p.source, 0, e.outputs - 1) || is_source[p.source]) return false;
    if (!in_range(p.target, 0, e.outputs - 1) || p.target == p.source) return false;
    if (!valid(p.cross1, kCrossfeedBound) || !valid(p.cross2, kCrossfeedBound) ||
        !valid(p.direct1, kCrossfeedBound) || !valid(p.direct2, kCrossfeedBound)) {
      return false;
    }
    is_source[p.source] = true;
    e.crossfeed_pairs.push_back(p);
  }
  for (const CrossfeedPair& p : e.crossfeed_pairs)
    if (is_source[p.target]) return false;
  return true;
}

// Output gains, the output kernels of the "CVS2" form, then the crossfeed pairs.
bool read_output_section(GraphEngine& e, ByteReader& r) {
  if (e.pass_through) return false;
  const std::uint32_t section = r.read_u32();
  if (!r.ok || (section != ByteReader::tag("CVS1") && section != ByteReader::tag("CVS2")))
    return false;
  const std::uint32_t pair_count = r.read_u32();
  if (!r.ok || pair_count > 31) return false;
  for (int o = 0; o < e.outputs; ++o) {
    const double g = r.read_f64();
    if (!r.ok || !(std::fabs(g) <= 2.0)) return false;
    e.output_gain[o] = g;
  }
  if (section == ByteReader::tag("CVS2") && !read_output_kernels(e, r)) return false;
  return read_crossfeed_pairs(e, r, pair_count);
}

// Neither a pass-through nor a quiet-start graph may have a reverb.
bool read_reverb_section(GraphEngine& e, ByteReader& r) {
  if (e.pass_through || e.quiet_start) return false;
  return e.reverb.load(r, e.sample_rate, e.outputs);
}

// The level-match values as the description states them; max_gain only
// bounds processed_gain here.
bool read_match_values(LevelMatch& m, ByteReader& r, std::uint32_t lm_flags) {
  m.active = 1;
  m.auto_gain = (lm_flags & kMatchAutoGain) ? 1 : 0;
  m.reference_gain_enabled = (lm_flags & kMatchReferenceGain) ? 1 : 0;
  m.one_shot = (lm_flags & kMatchOneShot) ? 1 : 0;
  m.target = r.read_f64();
  m.ratio = r.read_f64();
  m.processed_gain = r.read_f64();
  m.reference_gain = r.read_f64();
  if (lm_flags & kMatchMaxGain) m.max_gain = r.read_f64();
  if (!r.ok) return false;
  return (m.target > 0.0 && m.target <= 1.0) && (m.ratio > 0.0 && m.ratio <= 1000000.0) &&
         (m.processed_gain > 0.0 && m.processed_gain <= m.max_gain) &&
         (m.reference_gain > 0.0 && m.reference_gain <= 1.0) &&
         (m.max_gain >= 1.0 && m.max_gain <= 16.0);
}

// The starting gains: the processed path is never boosted at load, and the
// reference follows the expected ratio when the block scales it. The rate,
// channel count, hold-off (the graph's full latency, final once the output
// section is read) and smoothing coefficients follow the engine.
void set_up_match(LevelMatch& m, const GraphEngine& e) {
  m.max_gain = 1.0;
  m.processed_gain = std::min(m.processed_gain, 1.0);
  m.reference_gain =
      m.reference_gain_enabled ? std::min(m.ratio * m.processed_gain, m.reference_gain) : 1.0;
  m.processed_gain_target = m.processed_gain;
  m.reference_gain_target = m.reference_gain;
  m.sample_rate = e.sample_rate;
  m.channels = e.outputs;
  m.holdoff = e.raw_latency();
  m.power_coef = 1.0 - elementary::exp(-1.0 / static_cast<double>(e.sample_rate));
  m.gain_coef = 1.0 - elementary::exp(-1.0 / (0.15 * static_cast<double>(e.sample_rate)));
}

// Two weighting stages, the same for every output, on both the reference and
// the processed side; each stage's |a2| is checked before the other rules.
bool read_weighting_stages(LevelMatch& m, ByteReader& r, int outputs) {
  for (int stage = 0; stage < 2; ++stage) {
    const BiquadSection s = read_section(r);
    if (!r.ok || !(std::fabs(s.a2) < 1.0)) return false;
    if (!valid(s, kBiquadBound)) return false;
    for (int ch = 0; ch < outputs; ++ch) {
      m.reference_filters[ch][stage] = s;
      m.processed_filters[ch][stage] = s;
    }
  }
  return true;
}

bool read_channel_weights(LevelMatch& m, ByteReader& r, int outputs) {
  for (int ch = 0; ch < outputs; ++ch) {
    const double w = r.read_f64();
    if (!r.ok || !in_range(w, 0.0, 2.0)) return false;
    m.channel_weight[ch] = w;
  }
  return true;
}

// The reserved value is checked for its range and otherwise unused.
bool read_reserved_value(ByteReader& r, std::uint32_t lm_flags) {
  if (!(lm_flags & kMatchReservedValue)) return true;
  const double reserved = r.read_f64();
  return r.ok && in_range(reserved, 1e-6, 1.0);
}

// One set of values makes two blocks: the comparison block, always active,
// leaves the processed gain alone and may scale the dry reference; the match
// block is active only with auto gain and never scales the reference.
void split_match_and_comparison(GraphEngine& e) {
  LevelMatch& m = e.match;
  e.comparison = m;
  e.comparison.active = 1;
  e.comparison.auto_gain = 0;
  e.comparison.ratio = m.ratio * m.processed_gain;
  e.comparison.processed_gain = 1.0;
  e.comparison.processed_gain_target = 1.0;
  m.active = m.auto_gain;
  m.reference_gain_enabled = 0;
  m.reference_gain = 1.0;
  m.reference_gain_target = 1.0;
  m.holdoff = e.raw_latency();
}

// The level-match section and the set-up of both blocks from it. Neither a
// pass-through nor a quiet-start graph may have one; a section too short for
// its tag or its flags rejects before anything else is read.
bool read_level_match_section(GraphEngine& e, ByteReader& r) {
  if (e.pass_through || e.quiet_start) return false;
  if (r.bytes_left < 4 || r.read_u32() != ByteReader::tag("CVL1") || r.bytes_left < 4) return false;
  const std::uint32_t lm_flags = r.read_u32();
  if (lm_flags < 1 || lm_flags > 255) return false;
  if (lm_flags & kMatchNoExtraAttenuation) e.extra_attenuation = 1.0;
  LevelMatch& m = e.match;
  if (!read_match_values(m, r, lm_flags)) return false;
  set_up_match(m, e);
  if (!read_weighting_stages(m, r, e.outputs)) return false;
  if (!read_channel_weights(m, r, e.outputs)) return false;
  if (!read_reserved_value(r, lm_flags)) return false;
  split_match_and_comparison(e);
  return true;
}

}  // namespace

// Reads front to back and stops at the first rule broken; the parts follow
// each other in the description's order.
bool GraphEngine::load(const void* data, std::uint64_t size) {
  simd::active();  // the level is picked here, off the audio thread
  if (data == nullptr || size < kMinSize || size > kMaxSize) return false;
  ByteReader r(data, size);
  if (r.read_u32() != ByteReader::tag("CVG1")) return false;

  const Header header = read_header(r);
  store_header(*this, header);
  if (!r.ok || !header_valid(header)) return false;
  if (pass_through && !pass_through_header_valid(header)) return false;

  leveler.reset(static_cast<double>(sample_rate));  // its coefficients follow the rate

  if (!read_output_records(*this, r)) return false;
  if (pass_through && !is_identity_matrix(*this)) return false;
  if (!read_biquad_records(*this, r, header.biquad_count)) return false;
  index_biquad_sides(*this);
  std::uint64_t fir_cost = 0;
  if (!read_fir_records(*this, r, header.fir_count, fir_cost)) return false;
  plan_tail_units(*this);

  if ((header.flags & kFlagOutputSection) && !read_output_section(*this, r)) return false;
  if ((header.flags & kFlagReverb) && !read_reverb_section(*this, r)) return false;
  if ((header.flags & kFlagLevelMatch) && !read_level_match_section(*this, r)) return false;

  // Nothing may be left over, and the tail convolution must fit the frame
  // budget at this rate.
  if (!r.ok || r.bytes_left != 0) return false;
  if (static_cast<std::uint64_t>(sample_rate) * fir_cost > kFirCostLimit) return false;

  // The accepted bytes are kept whole: a hand-over compares two descriptions
  // byte by byte.
  const auto* bytes = static_cast<const std::uint8_t*>(data);
  source.assign(bytes, bytes + size);
  fdl.assign(static_cast<std::size_t>(inputs) * static_cast<std::size_t>(max_partitions),
             PackedSpectrum{});
  if (max_partitions > 0) {
    const auto ni = static_cast<std::size_t>(inputs);
    const auto no = static_cast<std::size_t>(outputs);
    tail_acc.assign(kTailBatch * no, TailAccumulator{});
    tail_spectra.assign((kTailBatch - 1) * ni, PackedSpectrum{});
    batch_input.assign(kBatchInputRow * ni, 0.0);
    batch_dry.assign(static_cast<std::size_t>(kTailBatch * kBlock) * no, 0.0);
  }
  wet_mix = start_dry ? 0.0 : 1.0;
  return true;
}

}  // namespace corvane
