// GraphEngine: initial state, the graph description loader, latency, deep
// copy and release.
#include "engine/graph_engine.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <new>

#include "engine/byte_reader.h"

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

}  // namespace

void GraphEngine::init(GraphEngine* storage) { ::new (static_cast<void*>(storage)) GraphEngine(); }

bool GraphEngine::load(const void* data, std::uint64_t size) {
  // 1. Length, presence, magic.
  if (data == nullptr || size < kMinSize || size > kMaxSize) return false;
  ByteReader r(data, size);
  if (r.read_u32() != ByteReader::tag("CVG1")) return false;

  // 2. Header: stored first, then checked.
  const std::int32_t rate = r.read_i32();
  const std::int32_t in_count = r.read_i32();
  const std::int32_t out_count = r.read_i32();
  const std::int32_t fir_count = r.read_i32();
  const std::int32_t biquad_count = r.read_i32();
  const std::int32_t mode = r.read_i32();
  const double gain_in = r.read_f64();
  const double lift = r.read_f64();
  const double offset = r.read_f64();
  const std::int32_t alignment = r.read_i32();
  const std::uint32_t flags = r.read_u32();
  sample_rate = rate;
  inputs = in_count;
  outputs = out_count;
  level_mode = mode;
  input_gain = gain_in;
  level_lift_db = lift;
  level_offset_db = offset;
  alignment_delay = alignment;
  start_dry = (flags & kFlagStartDry) ? 1 : 0;
  quiet_start = (flags & kFlagQuietStart) ? 1 : 0;
  pass_through = (flags & kFlagPassThrough) ? 1 : 0;
  if (!r.ok) return false;
  if (!in_range(rate, 44100, 192000) || !in_range(in_count, 1, kMaxChannels) ||
      !in_range(out_count, 1, kMaxChannels) || !in_range(fir_count, 1, 128) ||
      !in_range(biquad_count, 0, 2048) || !in_range(mode, 0, 2) || !in_range(gain_in, 0.0, 1.0) ||
      !in_range(lift, 0.0, 12.0) || !in_range(offset, 0.0, 96.0) ||
      !in_range(alignment, 0, 32768) || flags >= 64) {
    return false;
  }
  if (pass_through && (flags != (kFlagStartDry | kFlagPassThrough) || in_count != out_count ||
                       mode != 0 || biquad_count != 0 || gain_in != 1.0 || alignment != 0)) {
    return false;
  }

  // 3. Leveller for this rate.
  leveler.reset(static_cast<double>(sample_rate));

  // 4. Output records: delays, line sizes, matrix rows.
  for (int o = 0; o < outputs; ++o) {
    const std::int32_t delay = r.read_i32();
    if (!r.ok || !in_range(delay, 0, sample_rate / 4)) return false;
    const std::size_t line = static_cast<std::size_t>(delay) + 1;
    wet_delay[o].assign(line, 0.0f);
    dry_delay_c[o].assign(line, 0.0f);
    dry_delay_d[o].assign(line, 0.0f);
    wet_delay_pos[o] = 0;
    dry_delay_pos[o] = 0;
    output_gain[o] = 1.0;
    dry_align[o].assign(static_cast<std::size_t>(alignment_delay) + 1, 0.0f);
    for (int i = 0; i < inputs; ++i) {
      const double v = r.read_f64();
      if (!r.ok || !(std::fabs(v) <= 4.0)) return false;
      matrix[o][i] = v;
    }
  }
  if (pass_through) {
    for (int o = 0; o < outputs; ++o)
      for (int i = 0; i < inputs; ++i)
        if (matrix[o][i] != (o == i ? 1.0 : 0.0)) return false;
  }

  // 5. Biquad records.
  int per_channel[2][kMaxChannels] = {};
  biquads.reserve(static_cast<std::size_t>(biquad_count));
  for (int n = 0; n < biquad_count; ++n) {
    const std::uint32_t side = r.read_u32();
    const std::int32_t channel = r.read_i32();
    BiquadSection s = read_section(r);
    if (!r.ok || side > 1) return false;
    if (!in_range(channel, 0, (side == 0 ? inputs : outputs) - 1)) return false;
    if (!valid(s, kBiquadBound)) return false;
    if (++per_channel[side][channel] > kMaxBiquadsPerChannel) return false;
    s.side = side;
    s.channel = channel;
    biquads.push_back(s);
  }
  // The ranges the frame walks for each side.
  input_biquads_end = 0;
  output_biquads_begin = biquad_count;
  for (int n = 0; n < biquad_count; ++n) {
    if (biquads[static_cast<std::size_t>(n)].side == 0) input_biquads_end = n + 1;
    if (biquads[static_cast<std::size_t>(biquad_count - 1 - n)].side == 1)
      output_biquads_begin = biquad_count - 1 - n;
  }

  // 6. FIR records: sparse head, tail partitions as spectra.
  std::uint64_t fir_cost = 0;
  firs.reserve(static_cast<std::size_t>(fir_count));
  double block[kBlock];
  for (int n = 0; n < fir_count; ++n) {
    const std::int32_t out_index = r.read_i32();
    const std::int32_t in_index = r.read_i32();
    const std::uint32_t taps = r.read_u32();
    if (!r.ok || !in_range(out_index, 0, outputs - 1) || !in_range(in_index, 0, inputs - 1) ||
        taps < 1 || taps > kMaxTaps) {
      return false;
    }
    if (r.bytes_left < 8ull * taps) return false;  // the taps would run past the end
    const std::uint32_t parts = (std::max<std::uint32_t>(taps, 128) - 1) / 128;
    max_partitions = std::max(max_partitions, static_cast<std::int32_t>(parts));
    fir_cost += parts + 1;
    FirKernel& k = firs.emplace_back();
    k.input = in_index;
    k.output = out_index;
    k.partitions.resize(parts);
    std::uint32_t t = 0;
    for (; t < taps && t < 128; ++t) {
      const double v = r.read_f64();
      if (!r.ok || !(std::fabs(v) <= 32.0)) return false;
      k.head[t] = v;
      if (v != 0.0) k.head_index[k.head_count++] = static_cast<std::int32_t>(t);
    }
    for (std::uint32_t q = 0; q < parts; ++q) {
      std::memset(block, 0, sizeof block);
      for (int j = 0; j < kBlock && t < taps; ++j, ++t) {
        const double v = r.read_f64();
        if (!r.ok || !(std::fabs(v) <= 32.0)) return false;
        block[j] = v;
      }
      spectrum_of_block(block, k.partitions[q]);
    }
  }

  // 7. Output section: gains, optional output kernels, crossfeed pairs.
  if (flags & kFlagOutputSection) {
    if (pass_through) return false;
    const std::uint32_t section = r.read_u32();
    if (!r.ok || (section != ByteReader::tag("CVS1") && section != ByteReader::tag("CVS2")))
      return false;
    const std::uint32_t pair_count = r.read_u32();
    if (!r.ok || pair_count > 31) return false;
    for (int o = 0; o < outputs; ++o) {
      const double g = r.read_f64();
      if (!r.ok || !(std::fabs(g) <= 2.0)) return false;
      output_gain[o] = g;
    }
    if (section == ByteReader::tag("CVS2")) {
      const std::int32_t half = r.read_i32();
      if (!r.ok || half != 32) return false;
      kernel_half = half;
      std::uint64_t nonzero = 0;
      for (int o = 0; o < outputs; ++o) {
        double sum = 0.0, abs_sum = 0.0;
        kernel_count[o] = 0;
        for (int j = 0; j < kKernelLength; ++j) {
          const double v = r.read_f64();
          if (!r.ok) return false;
          kernel_taps[o][j] = v;
          sum += v;
          abs_sum += std::fabs(v);
          if (v != 0.0) kernel_index[o][kernel_count[o]++] = j;
        }
        if (!(std::fabs(sum - 1.0) <= 1e-7) || !(abs_sum <= 4.0)) return false;
        for (int v = 0; v < 2 * kKernelLength; ++v)
          kernel_taps_wrapped[o][v] = kernel_taps[o][(2 * kKernelLength - 1 - v) % kKernelLength];
        nonzero += static_cast<std::uint64_t>(kernel_count[o]);
        dry_align[o].assign(static_cast<std::size_t>(alignment_delay) + kernel_half + 1, 0.0f);
      }
      if (3ull * static_cast<std::uint64_t>(sample_rate) * nonzero > kKernelCostLimit) return false;
    }
    crossfeed_pairs.reserve(pair_count);
    bool is_source[kMaxChannels] = {};
    for (std::uint32_t n = 0; n < pair_count; ++n) {
      CrossfeedPair p;
      p.source = r.read_i32();
      p.target = r.read_i32();
      p.cross1 = read_section(r);
      p.cross2 = read_section(r);
      p.direct1 = read_section(r);
      p.direct2 = read_section(r);
      if (!r.ok || !in_range(p.source, 0, outputs - 1) || is_source[p.source]) return false;
      if (!in_range(p.target, 0, outputs - 1) || p.target == p.source) return false;
      if (!valid(p.cross1, kCrossfeedBound) || !valid(p.cross2, kCrossfeedBound) ||
          !valid(p.direct1, kCrossfeedBound) || !valid(p.direct2, kCrossfeedBound)) {
        return false;
      }
      is_source[p.source] = true;
      crossfeed_pairs.push_back(p);
    }
    for (const CrossfeedPair& p : crossfeed_pairs)
      if (is_source[p.target]) return false;
  }

  // 8. Reverb section.
  if (flags & kFlagReverb) {
    if (pass_through || quiet_start) return false;
    if (!reverb.load(r, sample_rate, outputs)) return false;
  }

  // 9. Level-match section and the set-up of match and comparison.
  if (flags & kFlagLevelMatch) {
    if (pass_through || quiet_start) return false;
    if (r.bytes_left < 4 || r.read_u32() != ByteReader::tag("CVL1") || r.bytes_left < 4)
      return false;
    const std::uint32_t lm_flags = r.read_u32();
    if (lm_flags < 1 || lm_flags > 255) return false;
    if (lm_flags & (1u << 2)) extra_attenuation = 1.0;
    LevelMatch& m = match;
    m.active = 1;
    m.auto_gain = (lm_flags & 1u) ? 1 : 0;
    m.reference_gain_enabled = (lm_flags & 2u) ? 1 : 0;
    m.one_shot = (lm_flags & 128u) ? 1 : 0;
    m.target = r.read_f64();
    m.ratio = r.read_f64();
    m.processed_gain = r.read_f64();
    m.reference_gain = r.read_f64();
    if (lm_flags & 64u) m.max_gain = r.read_f64();
    if (!r.ok) return false;
    if (!(m.target > 0.0 && m.target <= 1.0) || !(m.ratio > 0.0 && m.ratio <= 1000000.0) ||
        !(m.processed_gain > 0.0 && m.processed_gain <= m.max_gain) ||
        !(m.reference_gain > 0.0 && m.reference_gain <= 1.0) ||
        !(m.max_gain >= 1.0 && m.max_gain <= 16.0)) {
      return false;
    }
    m.max_gain = 1.0;
    m.processed_gain = std::min(m.processed_gain, 1.0);
    m.reference_gain =
        m.reference_gain_enabled ? std::min(m.ratio * m.processed_gain, m.reference_gain) : 1.0;
    m.processed_gain_target = m.processed_gain;
    m.reference_gain_target = m.reference_gain;
    m.sample_rate = sample_rate;
    m.channels = outputs;
    m.holdoff = raw_latency();
    m.power_coef = 1.0 - std::exp(-1.0 / static_cast<double>(sample_rate));
    m.gain_coef = 1.0 - std::exp(-1.0 / (0.15 * static_cast<double>(sample_rate)));
    for (int stage = 0; stage < 2; ++stage) {
      const BiquadSection s = read_section(r);
      if (!r.ok || !(std::fabs(s.a2) < 1.0)) return false;
      if (!valid(s, kBiquadBound)) return false;
      for (int ch = 0; ch < outputs; ++ch) {
        m.reference_filters[ch][stage] = s;
        m.processed_filters[ch][stage] = s;
      }
    }
    for (int ch = 0; ch < outputs; ++ch) {
      const double w = r.read_f64();
      if (!r.ok || !in_range(w, 0.0, 2.0)) return false;
      m.channel_weight[ch] = w;
    }
    if (lm_flags & 32u) {
      const double reserved = r.read_f64();
      if (!r.ok || !in_range(reserved, 1e-6, 1.0)) return false;
    }
    comparison = m;
    comparison.active = 1;
    comparison.auto_gain = 0;
    comparison.ratio = m.ratio * m.processed_gain;
    comparison.processed_gain = 1.0;
    comparison.processed_gain_target = 1.0;
    m.active = m.auto_gain;
    m.reference_gain_enabled = 0;
    m.reference_gain = 1.0;
    m.reference_gain_target = 1.0;
    m.holdoff = raw_latency();
  }

  // 10. Final checks.
  if (!r.ok || r.bytes_left != 0) return false;
  if (static_cast<std::uint64_t>(sample_rate) * fir_cost > kFirCostLimit) return false;

  // 11. Keep the description, size the delay line of spectra, start the crossfade.
  const auto* bytes = static_cast<const std::uint8_t*>(data);
  source.assign(bytes, bytes + size);
  fdl.assign(static_cast<std::size_t>(inputs) * static_cast<std::size_t>(max_partitions),
             Spectrum256{});
  wet_mix = start_dry ? 0.0 : 1.0;
  return true;
}

std::int32_t GraphEngine::raw_latency() const {
  std::int32_t longest = 0;
  const int count = std::min(outputs, static_cast<std::int32_t>(kMaxChannels));
  for (int o = 0; o < count; ++o) {
    if (!wet_delay[o].empty())
      longest = std::max(longest, static_cast<std::int32_t>(wet_delay[o].size()) - 1);
  }
  return longest + alignment_delay + kernel_half;
}

std::int32_t GraphEngine::latency() const {
  if (!(wet_mix > 1e-9) || pass_through) return 0;
  return raw_latency();
}

void GraphEngine::clone(GraphEngine* target, const GraphEngine& source_engine) {
  ::new (static_cast<void*>(target)) GraphEngine(source_engine);
}

void GraphEngine::destroy() {
  std::vector<std::uint8_t>().swap(source);
  std::vector<BiquadSection>().swap(biquads);
  std::vector<CrossfeedPair>().swap(crossfeed_pairs);
  std::vector<double>().swap(reverb.predelay_a);
  std::vector<double>().swap(reverb.predelay_b);
  for (ReverbAllpass& a : reverb.allpasses) std::vector<double>().swap(a.buffer);
  for (ReverbLine& l : reverb.lines) std::vector<double>().swap(l.buffer);
  std::vector<FirKernel>().swap(firs);
  std::vector<Spectrum256>().swap(fdl);
  for (int o = 0; o < kMaxChannels; ++o) {
    std::vector<float>().swap(wet_delay[o]);
    std::vector<float>().swap(dry_align[o]);
    std::vector<float>().swap(dry_delay_c[o]);
    std::vector<float>().swap(dry_delay_d[o]);
  }
}

}  // namespace corvane
