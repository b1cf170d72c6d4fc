// Graph hand-over: compatibility of two graphs, stream and measurement state
// carried from the old graph into the new one, warm-up, level estimate and
// the fixed sequences that end a measurement. Nothing here allocates.
#include <algorithm>
#include <cmath>
#include <cstring>

#include "engine/elementary.h"
#include "engine/graph_engine.h"

namespace corvane {
namespace {

// Lower clamp for every gain computed in this file, so a carried or rescaled gain never reaches
// zero.
constexpr double kGainFloor = 1e-6;
constexpr double kReferenceFloor = 1e-7;
constexpr double kProcessedFloor = 1e-11;

// |new - old| <= limit; a NaN fails.
inline bool near(double a, double b, double limit) { return std::fabs(a - b) <= limit; }

// |ln(a / b)| <= limit; a NaN fails.
inline bool near_log(double a, double b, double limit) {
  // With limit 0.12 this accepts a / b from about 0.887 to 1.127, a relative test unlike near's
  // absolute one.
  return std::fabs(elementary::log(a / b)) <= limit;
}

// Compares only the five coefficients, each with the same absolute limit; the filter state s1 and
// s2 is ignored.
inline bool same_coefs(const BiquadSection& a, const BiquadSection& b, double limit) {
  return near(a.b0, b.b0, limit) && near(a.b1, b.b1, limit) && near(a.b2, b.b2, limit) &&
         near(a.a1, b.a1, limit) && near(a.a2, b.a2, limit);
}

// Carries the two state words of a section, scaled by x so the filter's memory matches a signal
// scaled by the same factor.
inline void copy_state(BiquadSection& to, const BiquadSection& from, double x) {
  to.s1 = from.s1 * x;
  to.s2 = from.s2 * x;
}

// The result lies in [kGainFloor, upper]; a NaN v fails the first test, and fmin then returns
// upper.
inline double clamp_gain(double v, double upper) {
  return v < kGainFloor ? kGainFloor : std::fmin(upper, v);
}

// Squared magnitude; infinite when either part is.
inline double energy(double re, double im) {
  // Testing for infinity first makes an infinite part give HUGE_VAL even when the other part is
  // NaN, where the sum would be NaN.
  if (std::isinf(re) || std::isinf(im)) return HUGE_VAL;
  return re * re + im * im;
}

}  // namespace

// Two sources count as a fast switch when they have the same length of at least 60 bytes and are
// equal except in the lowest bit of byte 56; e.g. 0x04 against 0x05 gives XOR 0x01, which masks to
// 0.
bool is_fast_switch(const std::uint8_t* a, std::uint64_t a_size, const std::uint8_t* b,
                    std::uint64_t b_size) noexcept {
  if (a_size < 60 || a_size != b_size || a == nullptr || b == nullptr) return false;
  if (std::memcmp(a, b, 56) != 0) return false;
  if (((a[56] ^ b[56]) & 0xFEu) != 0) return false;
  return std::memcmp(a + 57, b + 57, static_cast<std::size_t>(a_size - 57)) == 0;
}

// Two disabled reverbs are compatible whatever their other fields hold; enabled ones need equal
// layout and buffer sizes, all-pass coefficients that are exactly equal, and mix, width, feedback,
// cut and line parameters within absolute limits.
bool RoomReverb::compatible(const RoomReverb& old) const {
  if (enabled != old.enabled) return false;
  if (!enabled) return true;
  if (mono != old.mono || channel_a != old.channel_a || channel_b != old.channel_b ||
      predelay_a.size() != old.predelay_a.size()) {
    return false;
  }
  if (!near(wet, old.wet, 0.06) || !near(width, old.width, 0.1) || !near(feed, old.feed, 0.1) ||
      !near(lowcut_coef, old.lowcut_coef, 0.03) || !near(highcut_coef, old.highcut_coef, 0.06)) {
    return false;
  }
  for (std::size_t k = 0; k < allpasses.size(); ++k) {
    if (allpasses[k].buffer.size() != old.allpasses[k].buffer.size() ||
        !(allpasses[k].allpass_coef == old.allpasses[k].allpass_coef)) {
      return false;
    }
  }
  for (std::size_t k = 0; k < lines.size(); ++k) {
    if (lines[k].buffer.size() != old.lines[k].buffer.size() ||
        !near(lines[k].line_gain, old.lines[k].line_gain, 0.04) ||
        !near(lines[k].line_damping, old.lines[k].line_damping, 0.06)) {
      return false;
    }
  }
  return true;
}

void RoomReverb::inherit(const RoomReverb& old, double ratio) {
  if (!enabled) return;
  // Sizes are equal when compatible(); copy only what both hold all the same.
  highcut_state_a = old.highcut_state_a * ratio;
  highcut_state_b = old.highcut_state_b * ratio;
  lowcut_state_a = old.lowcut_state_a * ratio;
  lowcut_state_b = old.lowcut_state_b * ratio;
  // Copies the overlap of the two buffers scaled by ratio; any tail of a longer target keeps its
  // own contents.
  const auto scaled = [ratio](std::vector<double>& to, const std::vector<double>& from) {
    const std::size_t n = std::min(to.size(), from.size());
    for (std::size_t i = 0; i < n; ++i) to[i] = from[i] * ratio;
  };
  scaled(predelay_a, old.predelay_a);
  scaled(predelay_b, old.predelay_b);
  // Read and write positions are indexes, so they are copied unscaled.
  predelay_pos = old.predelay_pos;
  for (std::size_t k = 0; k < allpasses.size(); ++k) {
    scaled(allpasses[k].buffer, old.allpasses[k].buffer);
    allpasses[k].pos = old.allpasses[k].pos;
  }
  for (std::size_t k = 0; k < lines.size(); ++k) {
    scaled(lines[k].buffer, old.lines[k].buffer);
    lines[k].pos = old.lines[k].pos;
    lines[k].state = old.lines[k].state * ratio;
  }
}

// Cheap exact checks on rates, channel counts, delays, kernel taps and list sizes run first, then
// the gain and filter tolerances, and last the FIR energy test, which transforms every partition.
bool GraphEngine::can_update(const GraphEngine& old) const noexcept {
  if (sample_rate != old.sample_rate || inputs != old.inputs || outputs != old.outputs ||
      alignment_delay != old.alignment_delay || kernel_half != old.kernel_half) {
    return false;
  }
  for (int o = 0; o < kMaxChannels; ++o)
    for (int j = 0; j < kKernelLength; ++j)
      if (!(kernel_taps[o][j] == old.kernel_taps[o][j])) return false;
  if (max_partitions != old.max_partitions) return false;
  if (crossfeed_pairs.size() != old.crossfeed_pairs.size() ||
      biquads.size() != old.biquads.size() || firs.size() != old.firs.size()) {
    return false;
  }
  if (pass_through != old.pass_through || quiet_start != old.quiet_start ||
      match.active != old.match.active || comparison.active != old.comparison.active) {
    return false;
  }
  // Written as !(x > 0) so that zero, negative and NaN gains are rejected before near_log divides
  // by them.
  if (!(input_gain > 0.0) || !(old.input_gain > 0.0)) return false;
  if (!reverb.compatible(old.reverb)) return false;
  // With limit 0.12, the two input gains may differ by a factor of up to about 1.127.
  if (!near_log(input_gain, old.input_gain, 0.12)) return false;
  // Ratio and target are compared only for an active match; the check above already makes both
  // graphs agree on that flag.
  if (match.active == 1) {
    if (!near_log(match.ratio, old.match.ratio, 0.075)) return false;
    if (!near_log(match.target, old.match.target, 0.075)) return false;
  }
  // Counts are clamped to [0, kMaxChannels] so the per-channel loops stay inside the fixed arrays.
  const int n_out = std::clamp(outputs, 0, static_cast<std::int32_t>(kMaxChannels));
  const int n_in = std::clamp(inputs, 0, static_cast<std::int32_t>(kMaxChannels));
  for (int o = 0; o < n_out; ++o) {
    if (wet_delay[o].samples.size() != old.wet_delay[o].samples.size() ||
        dry_align[o].samples.size() != old.dry_align[o].samples.size())
      return false;
    for (int i = 0; i < n_in; ++i)
      if (!(matrix[o][i] == old.matrix[o][i])) return false;
  }
  for (int o = 0; o < n_out; ++o)
    if (!(output_gain[o] == old.output_gain[o])) return false;
  for (std::size_t n = 0; n < crossfeed_pairs.size(); ++n) {
    const CrossfeedPair& a = crossfeed_pairs[n];
    const CrossfeedPair& b = old.crossfeed_pairs[n];
    if (a.source != b.source || a.target != b.target) return false;
    if (!same_coefs(a.cross1, b.cross1, 0.06) || !same_coefs(a.cross2, b.cross2, 0.06) ||
        !same_coefs(a.direct1, b.direct1, 0.06) || !same_coefs(a.direct2, b.direct2, 0.06)) {
      return false;
    }
  }
  for (std::size_t n = 0; n < biquads.size(); ++n) {
    const BiquadSection& a = biquads[n];
    const BiquadSection& b = old.biquads[n];
    if (a.side != b.side || a.channel != b.channel || !same_coefs(a, b, 0.06)) return false;
  }
  // Energies are summed over all FIRs together, and the graphs match when e_diff is at most 1
  // percent of e_ref; e.g. e_ref = 4 and e_diff = 0.03 pass against a limit of 0.04.
  double e_ref = 0.0, e_diff = 0.0;
  for (std::size_t n = 0; n < firs.size(); ++n) {
    const FirKernel& a = firs[n];
    const FirKernel& b = old.firs[n];
    if (a.output != b.output || a.input != b.input || a.partitions.size() != b.partitions.size())
      return false;
    for (int t = 0; t < 128; ++t) {
      e_ref += b.head[t] * b.head[t];
      const double d = a.head[t] - b.head[t];
      e_diff += d * d;
    }
    // Over all 256 bins of each spectrum, as the hand-over rules count them.
    for (std::size_t q = 0; q < a.partitions.size(); ++q) {
      const Spectrum256 pa = full_spectrum(a.partitions[q]);
      const Spectrum256 pb = full_spectrum(b.partitions[q]);
      for (int k = 0; k < 256; ++k) {
        e_ref += energy(pb.re[k], pb.im[k]);
        e_diff += energy(pa.re[k] - pb.re[k], pa.im[k] - pb.im[k]);
      }
    }
  }
  // The 1e-20 floor lets all-zero old kernels accept an e_diff of at most 1e-22; a NaN e_diff
  // makes the comparison false.
  return e_diff <= 0.01 * std::fmax(1e-20, e_ref);
}

void GraphEngine::inherit_stream(const GraphEngine& old) noexcept {
  inherit_stream(
      old, is_fast_switch(source.data(), source.size(), old.source.data(), old.source.size()));
}

// Raw state is copied first and then rescaled in place by x, the ratio of new to old input gain;
// e.g. gains 2.0 and 1.0 give x = 2, which doubles the buffered input.
void GraphEngine::inherit_stream(const GraphEngine& old, bool fast_switch) noexcept {
  const double x = input_gain / old.input_gain;
  const int n_out = std::clamp(outputs, 0, static_cast<std::int32_t>(kMaxChannels));
  const int n_in = std::clamp(inputs, 0, static_cast<std::int32_t>(kMaxChannels));

  block_pos = old.block_pos;
  fdl_pos = old.fdl_pos;
  std::memcpy(input_block, old.input_block, sizeof input_block);
  std::memcpy(output_block, old.output_block, sizeof output_block);
  std::memcpy(overlap, old.overlap, sizeof overlap);
  // Only the slots that both delay lines hold are copied; any extra new slots keep their contents.
  const std::size_t slots = std::min(fdl.size(), old.fdl.size());
  std::copy(old.fdl.begin(), old.fdl.begin() + static_cast<std::ptrdiff_t>(slots), fdl.begin());

  reverb.inherit(old.reverb, x);

  for (int i = 0; i < n_in; ++i)
    for (int t = 0; t < kBlock; ++t) input_block[i][t] *= x;
  // Bins 0..128 of each slot: the others, their conjugates, scale with them.
  for (PackedSpectrum& s : fdl) {
    for (int k = 0; k <= 128; ++k) {
      s.re[k] *= x;
      s.im[k] *= x;
    }
  }
  for (int o = 0; o < n_out; ++o) {
    for (int t = 0; t < kBlock; ++t) {
      output_block[o][t] *= x;
      overlap[o][t] *= x;
    }
  }

  for (int o = 0; o < n_out; ++o) {
    // Only the wet delay is scaled by x; the dry alignment and the two dry delays are carried
    // unscaled.
    wet_delay[o].take_scaled(old.wet_delay[o], x);
    dry_align[o].take(old.dry_align[o]);
    dry_delay_c[o].take(old.dry_delay_c[o]);
    dry_delay_d[o].take(old.dry_delay_d[o]);
  }

  kernel_pos = old.kernel_pos;
  std::memcpy(wet_kernel_ring, old.wet_kernel_ring, sizeof wet_kernel_ring);
  std::memcpy(dry_kernel_ring_a, old.dry_kernel_ring_a, sizeof dry_kernel_ring_a);
  std::memcpy(dry_kernel_ring_b, old.dry_kernel_ring_b, sizeof dry_kernel_ring_b);
  for (int o = 0; o < n_out; ++o)
    for (int j = 0; j < kKernelLength; ++j) wet_kernel_ring[o][j] *= x;

  wet_mix = old.wet_mix;

  const std::size_t nb = std::min(biquads.size(), old.biquads.size());
  for (std::size_t n = 0; n < nb; ++n)
    copy_state(biquads[n], old.biquads[n], biquads[n].side == 1 ? x : 1.0);
  const std::size_t np = std::min(crossfeed_pairs.size(), old.crossfeed_pairs.size());
  for (std::size_t n = 0; n < np; ++n) {
    CrossfeedPair& a = crossfeed_pairs[n];
    const CrossfeedPair& b = old.crossfeed_pairs[n];
    copy_state(a.cross1, b.cross1, x);
    copy_state(a.cross2, b.cross2, x);
    copy_state(a.direct1, b.direct1, x);
    copy_state(a.direct2, b.direct2, x);
  }

  // Runs before the fast-switch branch, which then overwrites match, comparison and their saved
  // copies with old's, keeps the leveler set here, and sets wet_mix by start_dry.
  inherit_match(old);

  if (fast_switch) {
    match = old.match;
    comparison = old.comparison;
    saved_match = old.saved_match;
    saved_comparison = old.saved_comparison;
    saved_valid = old.saved_valid;
    wet_mix = start_dry ? 0.0 : 1.0;
  }
}

void GraphEngine::inherit_match(const GraphEngine& old) noexcept {
  leveler = old.leveler;
  // When old was muted (input gain exactly 0) and held valid saved blocks, those saved blocks are
  // the source instead of its live ones.
  const bool from_saved = old.input_gain == 0.0 && old.saved_valid;
  const LevelMatch& source_match = from_saved ? old.saved_match : old.match;
  const LevelMatch& source_comparison = from_saved ? old.saved_comparison : old.comparison;
  // A non-zero gain carries the measurements into the live blocks; modes 1 and 2 cap the leveler
  // at level_lift_db clamped to [0, 12] dB, e.g. lift 15 and 14 dB carried give 12 dB. A zero gain
  // parks the measurements in the saved blocks.
  if (input_gain != 0.0) {
    leveler.gain_db = (level_mode == 1 || level_mode == 2)
                          ? std::fmin(std::clamp(level_lift_db, 0.0, 12.0), leveler.gain_db)
                          : 0.0;
    match.inherit(source_match);
    comparison.inherit(source_comparison);
  } else {
    // Source blocks may alias old's own saved copies; copy through temporaries.
    const LevelMatch m = source_match;
    const LevelMatch c = source_comparison;
    saved_match = m;
    saved_comparison = c;
    saved_valid = (m.active || c.active) ? 1 : 0;
  }
}

void LevelMatch::inherit(const LevelMatch& old) {
  const std::uint64_t t = threshold();
  // Nothing is carried unless both blocks are active with equal rate and channels, and this block
  // is neither a done one-shot nor an auto-gain block already at the threshold.
  if (active != 1 || old.active != 1) return;
  if (sample_rate != old.sample_rate || channels != old.channels) return;
  if (one_shot == 1 && done) return;
  if (auto_gain == 1 && measured_frames >= t) return;
  // k accounts for a changed expected ratio, and power scales with its square; e.g. ratio 2
  // against an old ratio of 1 gives k = 2 and four times the processed power.
  const double k = ratio / std::fmax(1e-12, old.ratio);
  const double entry_reference_gain = reference_gain;
  reference_power = old.reference_power;
  processed_power = old.processed_power * k * k;
  measured_frames = old.measured_frames;
  double g = 1.0;
  // The processed gain carries over only from an old auto-gain block, rescaled by the change in
  // target and divided by k; e.g. old gain 0.5, targets 2 and 1, and k = 2 give 0.5.
  if (auto_gain != 0 && old.auto_gain == 1) {
    const double r = old.processed_gain * target / old.target / k;
    g = r < kGainFloor ? kGainFloor : std::fmin(max_gain, r);
  }
  processed_gain = g;
  processed_gain_target = g;
  if (reference_gain_enabled == 1) {
    double v = clamp_gain(k * old.reference_gain * g / std::fmax(1e-12, old.processed_gain), 1.0);
    // With no reference gain in the old block, one is derived from its measurement if that reached
    // the threshold with both powers above their floors; otherwise the entry value stays.
    if (old.reference_gain_enabled == 0) {
      if (old.measured_frames >= t && old.reference_power > kReferenceFloor &&
          processed_power > kProcessedFloor) {
        // processed_power is already scaled by k squared here, so the root is k times the old
        // measured level.
        v = clamp_gain(g * std::sqrt(processed_power / old.reference_power), 1.0);
      } else {
        v = entry_reference_gain;
      }
    }
    reference_gain = v;
    reference_gain_target = v;
  } else {
    reference_gain = 1.0;
    reference_gain_target = 1.0;
  }
}

// At least one block when any partitions exist, otherwise latency() alone.
std::int32_t GraphEngine::transition_warmup() const noexcept {
  const std::int32_t p = max_partitions > 0 ? kBlock : 0;
  return std::max(p, latency());
}

// Gives 0 for a non-positive or NaN input gain. With start_dry it returns the comparison's
// reference gain; otherwise the leveler's dB as a factor times the matched or input gain, e.g. 6
// dB gives about 1.995 times.
double GraphEngine::level_estimate() const noexcept {
  if (!(input_gain > 0.0)) return 0.0;
  if (start_dry)
    return (comparison.reference_gain_enabled ? extra_attenuation : 1.0) *
           comparison.reference_gain;
  const double a = comparison.active ? match.ratio * match.processed_gain : input_gain;
  return elementary::exp10(leveler.gain_db / 20.0) * a;
}

namespace {

// r := match gain after its finish / before it; comparison's processed power
// follows the match gain. Returns r.
double finish_match_rescaled(GraphEngine& e) {
  const double before = e.match.processed_gain;
  e.match.finish();
  // If finish changed nothing, r is 1; e.g. a gain of 0.5 before and 1.0 after gives r = 2 and
  // four times the comparison power.
  const double r = e.match.processed_gain / std::fmax(1e-12, before);
  e.comparison.processed_power = e.comparison.processed_power * r * r;
  return r;
}

void reset_meters(GraphEngine& e) {
  e.frames = 0;
  e.input_peak = 0.0;
  e.output_peak = 0.0;
  e.reserved_meter = 0.0;
}

}  // namespace

void GraphEngine::finish_preroll() noexcept {
  // The match finishes first, so the comparison's power is rescaled to the new match gain before
  // the comparison finishes on it.
  finish_match_rescaled(*this);
  comparison.finish();
  reset_meters(*this);
}

void GraphEngine::finish_live_preroll() noexcept {
  // Unlike finish_preroll, the comparison's power is not rescaled by the match's new gain.
  match.finish();
  comparison.finish();
  reset_meters(*this);
}

void GraphEngine::finish_held_match() noexcept {
  // Here the comparison finishes on its unscaled power first; the match rescale then moves that
  // power, and the reference gain follows by r, capped at 1.
  comparison.finish();
  const double r = finish_match_rescaled(*this);
  if (comparison.reference_gain_enabled == 1) {
    const double v = clamp_gain(r * comparison.reference_gain, 1.0);
    comparison.reference_gain = v;
    comparison.reference_gain_target = v;
  }
}

}  // namespace corvane
