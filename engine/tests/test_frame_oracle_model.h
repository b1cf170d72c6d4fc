/*
 * Turns a graph description into plain values and runs them one frame at a time, keeping every
 * past sample it needs in histories that grow by one entry per frame. from_description fills a
 * Graph, supplying defaults for per-channel lists that are too short. Model copies that Graph and
 * builds its filter states, reverb, two Match meters and a Leveler from the copy. frame must be
 * called once per frame, in order, because all state moves forward with each call. The public
 * counters and accessors can then be read and compared with the engine's.
 */
#pragma once
// A step-by-step model of one graph, written for the tests from the graph's
// values alone: direct-form-I biquads, direct convolution over the whole input
// history, direct 65-tap output kernels, delays read back from full histories,
// and its own reverb, level match and leveller. It shares no code with the
// engine, so a fault in the engine's rings, partitions or ordering shows up as
// a difference.
#include <algorithm>
#include <array>
#include <bit>
#include <cmath>
#include <cstdint>
#include <vector>

#include "engine/tests/direct_form.h"
#include "graphkit/graph_writer.h"

namespace oracle {

// One biquad's coefficients. The defaults pass the signal through unchanged.
struct Section {
  double b0 = 1.0, b1 = 0.0, b2 = 0.0, a1 = 0.0, a2 = 0.0;
};

// Every value of a graph description, in the model's own terms.
struct Graph {
  int rate = 48000, inputs = 2, outputs = 2;
  int level_mode = 0;
  double input_gain = 1.0, lift_db = 0.0, offset_db = 0.0;
  int alignment_delay = 0;
  // Bits 1, 2 and 4 of the description's flags, in that order.
  bool start_dry = false, quiet_start = false, pass_through = false;
  std::vector<int> output_delay;            // per output
  std::vector<std::vector<double>> matrix;  // [output][input]
  struct Biquad {
    int side = 0, channel = 0;
    Section s;
  };
  std::vector<Biquad> biquads;
  struct Fir {
    int output = 0, input = 0;
    std::vector<double> taps;
  };
  std::vector<Fir> firs;
  // Output section.
  bool output_section = false, kernels = false;  // kernels: "CVS2"
  std::vector<double> output_gain;
  std::vector<std::array<double, 65>> kernel;  // per output
  struct Pair {
    int source = 0, target = 1;
    Section cross1, cross2, direct1, direct2;
  };
  std::vector<Pair> pairs;
  // Reverb section.
  bool reverb = false, reverb_mono = false;
  int channel_a = 0, channel_b = 1;
  // Defaults that are only used when the description has no reverb section.
  double wet = 0.2, width = 1.0, feed = 1.0, lowcut = 0.99, highcut = 0.3;
  int predelay = 0;
  std::array<int, 4> allpass_length{};
  std::array<double, 4> allpass_coef{};
  std::array<int, 8> line_length{};
  std::array<double, 8> line_gain{}, line_damping{};
  // Level-match section.
  bool level_match = false;
  // Bit 1 turns on the automatic match, bit 2 the reference gain, and bit 4 sets the extra
  // attenuation to 1 (see setup_match).
  std::uint32_t lm_flags = 1;
  double target = 1.0, ratio = 1.0, processed_gain = 1.0, reference_gain = 1.0, max_gain = 1.0;
  double reserved = 0.5;
  Section weight1, weight2;
  std::vector<double> channel_weight;
};

// The model's view of a description written by the shared writer, with the
// writer's defaults for missing per-channel entries.
inline Graph from_description(const corvane::graphkit::GraphDescription& d) {
  namespace gk = corvane::graphkit;
  // Copies the five coefficients unchanged.
  auto sec = [](const gk::Coefs& c) { return Section{c.b0, c.b1, c.b2, c.a1, c.a2}; };
  // Returns the fallback for an index past the end, so a list shorter than the channel count is
  // padded. For example, a two-entry output_delay on three outputs gives 0 for the third.
  auto at = [](const auto& v, std::size_t k, auto fallback) {
    return k < v.size() ? v[k] : fallback;
  };
  Graph g;
  g.rate = d.sample_rate;
  g.inputs = d.inputs;
  g.outputs = d.outputs;
  g.level_mode = d.level_mode;
  g.input_gain = d.input_gain;
  g.lift_db = d.level_lift_db;
  g.offset_db = d.level_offset_db;
  g.alignment_delay = d.alignment_delay;
  // Each bit is tested on its own, so any mix of them is allowed.
  g.start_dry = d.flags & 1;
  g.quiet_start = d.flags & 2;
  g.pass_through = d.flags & 4;
  for (int o = 0; o < d.outputs; ++o) {
    g.output_delay.push_back(at(d.output_delay, o, 0));
    std::vector<double> row(d.inputs, 0.0);
    if (o < static_cast<int>(d.matrix.size()))
      for (int i = 0; i < d.inputs; ++i) row[i] = at(d.matrix[o], i, 0.0);
    g.matrix.push_back(row);
  }
  for (const auto& b : d.biquads)
    g.biquads.push_back({static_cast<int>(b.side), b.channel, sec(b.coefs)});
  for (const auto& f : d.firs) g.firs.push_back({f.output, f.input, f.taps});
  if (d.output_section) {
    const auto& s = *d.output_section;
    g.output_section = true;
    g.kernels = s.kernels;
    for (int o = 0; o < d.outputs; ++o) {
      g.output_gain.push_back(at(s.output_gain, o, 1.0));
      // The default kernel is a unit impulse at tap 32. It delays by exactly the 32 frames that
      // raw_latency counts for kernels.
      std::array<double, 65> unit{};
      unit[32] = 1.0;
      g.kernel.push_back(at(s.kernel_taps, o, unit));
    }
    for (const auto& p : s.pairs)
      g.pairs.push_back(
          {p.source, p.target, sec(p.cross1), sec(p.cross2), sec(p.direct1), sec(p.direct2)});
  }
  if (d.reverb) {
    const auto& r = *d.reverb;
    g.reverb = true;
    g.reverb_mono = r.mono;
    g.channel_a = r.channel_a;
    g.channel_b = r.channel_b;
    g.wet = r.wet;
    g.width = r.width;
    g.feed = r.feed;
    g.lowcut = r.lowcut_coef;
    g.highcut = r.highcut_coef;
    g.predelay = r.predelay;
    for (int k = 0; k < 4; ++k) {
      g.allpass_length[k] = r.allpasses[k].length;
      g.allpass_coef[k] = r.allpasses[k].coef;
    }
    for (int k = 0; k < 8; ++k) {
      g.line_length[k] = r.lines[k].length;
      g.line_gain[k] = r.lines[k].gain;
      g.line_damping[k] = r.lines[k].damping;
    }
  }
  if (d.level_match) {
    const auto& m = *d.level_match;
    g.level_match = true;
    g.lm_flags = m.lm_flags;
    g.target = m.target;
    g.ratio = m.ratio;
    g.processed_gain = m.processed_gain;
    g.reference_gain = m.reference_gain;
    g.max_gain = m.max_gain;
    g.weight1 = sec(m.stage1);
    g.weight2 = sec(m.stage2);
    for (int o = 0; o < d.outputs; ++o) g.channel_weight.push_back(at(m.channel_weight, o, 1.0));
  }
  return g;
}

using DirectForm1 = corvane::fixture::DirectForm<Section>;

// Feedback-delay reverb. Each of two inputs is band-limited, predelayed and passed through two
// allpasses, then fed into eight delay lines mixed by an 8×8 Hadamard matrix. K is 1/sqrt(8),
// which makes that matrix orthonormal. g points at the Graph given to init and must outlive this
// object.
struct Reverb {
  static constexpr double K = 0.35355339059327373;  // 1/sqrt(8)
  const Graph* g = nullptr;
  double hs_a = 0, hs_b = 0, ls_a = 0, ls_b = 0;
  std::array<std::vector<double>, 4> ap;
  std::array<std::size_t, 4> ap_pos{};
  std::array<std::vector<double>, 8> line;
  std::array<std::size_t, 8> line_pos{};
  std::array<double, 8> damp{};
  std::vector<double> pre_a, pre_b;
  std::size_t pre_pos = 0;

  void init(const Graph& graph) {
    g = &graph;
    for (int k = 0; k < 4; ++k) ap[k].assign(graph.allpass_length[k], 0.0);
    for (int k = 0; k < 8; ++k) line[k].assign(graph.line_length[k], 0.0);
    pre_a.assign(graph.predelay, 0.0);
    pre_b.assign(graph.predelay, 0.0);
  }
  // Flushes magnitudes below 1e-30 to zero so that decaying filter states reach zero instead of
  // lingering as tiny values.
  static double tiny(double v) { return std::fabs(v) < 1e-30 ? 0.0 : v; }
  // hs is a one-pole lowpass of x and ls a one-pole lowpass of hs, so hs - ls is a band. The
  // states are flushed only after the band is formed. The predelay reads the old sample and writes
  // the new one at the same index. pre_pos is shared by both inputs and advanced in process, so
  // the two inputs stay in step. first_ap selects allpasses 0–1 for input a and 2–3 for input b.
  double input(double x, double& hs, double& ls, std::vector<double>& pre, int first_ap) {
    hs = g->highcut * hs + (1 - g->highcut) * x;
    ls = g->lowcut * ls + (1 - g->lowcut) * hs;
    const double band = hs - ls;
    hs = tiny(hs);
    ls = tiny(ls);
    double u = band;
    if (!pre.empty()) {
      u = pre[pre_pos];
      pre[pre_pos] = band;
    }
    for (int k = first_ap; k < first_ap + 2; ++k) {
      auto& buf = ap[k];
      const double c = g->allpass_coef[k];
      const double v = buf[ap_pos[k]] - c * u;
      buf[ap_pos[k]] = c * v + u;
      ap_pos[k] = (ap_pos[k] + 1) % buf.size();
      u = v;
    }
    return u;
  }
  // Each line's head is read before its slot is overwritten, so a line of length L delays by L
  // frames. Output a sums the heads with row 2's signs and output b with row 3's. Line r is then
  // fed with the full Hadamard row r applied to the damped, gained heads, plus feed times the sum
  // for even r or the difference for odd r. The wet signal is added to a and b in place.
  void process(double& a, double& b) {
    const double da = input(a, hs_a, ls_a, pre_a, 0);
    const double db = input(b, hs_b, ls_b, pre_b, 2);
    if (!pre_a.empty()) pre_pos = (pre_pos + 1) % pre_a.size();
    double oa = 0, ob = 0;
    std::array<double, 8> gk{};
    for (int k = 0; k < 8; ++k) {
      const double y = line[k][line_pos[k]];
      // Rows 2 and 3 of the natural-order Hadamard matrix.
      const double sa = std::popcount(static_cast<unsigned>(k & 2)) % 2 ? -1.0 : 1.0;
      const double sb = std::popcount(static_cast<unsigned>(k & 3)) % 2 ? -1.0 : 1.0;
      oa += sa * y * K;
      ob += sb * y * K;
      damp[k] = tiny(g->line_damping[k] * damp[k] + (1 - g->line_damping[k]) * y);
      gk[k] = g->line_gain[k] * damp[k];
    }
    const double s = da + db, d = da - db;
    for (int r = 0; r < 8; ++r) {
      double acc = 0;
      for (int j = 0; j < 8; ++j)
        acc += (std::popcount(static_cast<unsigned>(r & j)) % 2 ? -1.0 : 1.0) * gk[j];
      line[r][line_pos[r]] = K * (g->feed * (r % 2 == 0 ? s : d) + acc);
      line_pos[r] = (line_pos[r] + 1) % line[r].size();
    }
    const double mid = (oa + ob) * 0.5;
    const double side = (oa - ob) * 0.5 * g->width;
    a += (mid + side) * g->wet;
    b += (mid - side) * g->wet;
  }
};

// Measures weighted power through two biquads per channel on the reference and the processed path.
// It also glides each gain toward its target with a time constant of 0.15 s.
struct Match {
  bool active = false, auto_gain = false, reference_gain_enabled = false;
  double target = 1, ratio = 1, processed_gain = 1, reference_gain = 1, max_gain = 1;
  double reference_power = 0, processed_power = 0, power_coef = 0, gain_coef = 0;
  double processed_gain_target = 1, reference_gain_target = 1;
  std::vector<double> weight;
  std::vector<std::array<DirectForm1, 2>> ref, proc;
  int holdoff = 0;
  std::uint64_t measured_frames = 0;

  void measure(const std::vector<float>& p, const std::vector<double>& r) {
    // The filters run even during the holdoff, so they are already settled when smoothing starts.
    if (!active) return;
    double R = 0, P = 0;
    for (std::size_t c = 0; c < weight.size(); ++c) {
      const double rr = ref[c][1].step(ref[c][0].step(r[c]));
      const double pp = proc[c][1].step(proc[c][0].step(static_cast<double>(p[c])));
      R += weight[c] * rr * rr;
      P += weight[c] * pp * pp;
    }
    if (holdoff > 0) {
      --holdoff;
      return;
    }
    reference_power += power_coef * (R - reference_power);
    processed_power += power_coef * (P - processed_power);
    // A frame counts only when both powers are above their floors. Frames in the holdoff are never
    // counted.
    if (reference_power > 1e-7 && processed_power > 1e-11) ++measured_frames;
    processed_gain += gain_coef * (processed_gain_target - processed_gain);
    reference_gain += gain_coef * (reference_gain_target - reference_gain);
  }
};

// Averages peak power slowly (10 s) and quickly (1 s) and steers a dB gain toward a target at
// limited rates. Non-finite samples are read as 0.
struct Leveler {
  double rate = 48000;
  std::uint64_t frames = 0;
  double slow = 0, fast = 0, gain_db = 0, silence = 0;

  void process(float fa, float fb, float& oa, float& ob, int mode, double lift, double offset) {
    const double a = std::isfinite(fa) ? fa : 0.0;
    const double b = std::isfinite(fb) ? fb : 0.0;
    const double p = std::max(a * a, b * b);
    slow += (1 - std::exp(-1 / (10 * rate))) * (p - slow);
    fast += (1 - std::exp(-1 / rate)) * (p - fast);
    const double n = static_cast<double>(frames + 1);
    // Bias correction for an average that starts at zero. After n frames only a fraction c of it
    // has built up. For example, after 1 s at 48 kHz c ≈ 1 − e^−0.1 ≈ 0.095, so slow is scaled up
    // about 10.5 times. The 1e-12 floor keeps the divisor above zero.
    const double c = std::max(1 - std::exp(-n / (10 * rate)), 1e-12);
    const double slow_db = 10 * std::log10(std::max(slow / c, 1e-20)) + offset;
    const double fast_db = 10 * std::log10(std::max(fast, 1e-20)) + offset;
    // Counts seconds of continuous quiet below −60 dB and restarts at 0 on any louder frame.
    silence = fast_db < -60 ? silence + 1 / rate : 0.0;
    lift = std::clamp(lift, 0.0, 12.0);
    double target = 0, rise = 0.1, fall = std::max(4 * lift, 1.0);
    // For modes 1 and 2 the boost fades in from 0 at −60 dB to full at −45 dB of fast level. It
    // grows k dB per dB that the slow level sits below −23, capped at lift. For example, mode 1
    // with slow_db −43 and fast_db −40 gives 20×0.25 = 5 dB. Before 2 s, or below −55 dB, the
    // target holds the current gain. For any other mode the target is 0.
    if (mode == 1 || mode == 2) {
      rise = mode == 1 ? 0.1 : 0.15;
      if (silence >= 10) {
        fall = 1.0;
      } else {
        fall = mode == 1 ? 0.2 : 0.25;
        const double k = mode == 1 ? 0.25 : 0.4;
        if (fast_db >= -55 && frames >= static_cast<std::uint64_t>(2 * rate))
          target = std::clamp((fast_db + 60) / 15, 0.0, 1.0) *
                   std::clamp((-23 - slow_db) * k, 0.0, lift);
        else
          target = gain_db;
      }
    }
    // Limits each frame's step to rise or fall dB per second, divided by the rate. Mode 1 rises at
    // most 0.1 dB/s.
    gain_db += std::clamp(target - gain_db, -fall / rate, rise / rate);
    const double gl = std::pow(10.0, gain_db / 20);
    oa = static_cast<float>(gl * a);
    ob = static_cast<float>(gl * b);
    frames += 1;
  }
};

class Model {
 public:
  explicit Model(const Graph& g) : g_(g) {
    in_hist_.resize(g.inputs);
    in_bq_.clear();
    out_bq_.clear();
    // Side 0 marks an input biquad and any other side an output biquad. Within each side the file
    // order is kept.
    for (const auto& b : g.biquads) (b.side == 0 ? in_bq_ : out_bq_).push_back({b.channel, {b.s}});
    for (const auto& p : g.pairs)
      pairs_.push_back({{p.cross1}, {p.cross2}, {p.direct1}, {p.direct2}});
    v_hist_.resize(g.outputs);
    wet_hist_.resize(g.outputs);
    y_hist_.resize(g.outputs);
    c_hist_.resize(g.outputs);
    if (g_.reverb) reverb_.init(g_);
    // start_dry starts fully dry, so the first frames come from the crossfade.
    wet_mix_ = g.start_dry ? 0.0 : 1.0;
    leveler_.rate = g.rate;
    if (g.level_match) setup_match();
  }

  // The latency of the dry reference: the largest output delay plus the alignment plus the
  // kernel's centre tap. It needs at least one output.
  int raw_latency() const {
    return *std::max_element(g_.output_delay.begin(), g_.output_delay.end()) + g_.alignment_delay +
           (g_.kernels ? 32 : 0);
  }

  void frame(const float* in, float* out, bool bypass) {
    const int ni = g_.inputs, no = g_.outputs;
    std::vector<double> x(ni), d(no, 0.0), w(no, 0.0);
    for (int i = 0; i < ni; ++i) {
      x[i] = static_cast<double>(in[i]);
      if (!std::isfinite(x[i])) {
        x[i] = 0;
        ++nonfinite;
      }
      input_peak = std::max(input_peak, std::fabs(x[i]));
    }
    // The dry mix is taken from the sanitized inputs before the input biquads and the input gain.
    for (int o = 0; o < no; ++o)
      for (int i = 0; i < ni; ++i) d[o] += g_.matrix[o][i] * x[i];
    for (auto& [ch, f] : in_bq_) x[ch] = f.step(x[ch]);
    for (int i = 0; i < ni; ++i) in_hist_[i].push_back(x[i] * g_.input_gain);
    // After the push every input history holds n+1 samples, and the histories pushed later in this
    // frame will too.
    const std::size_t n = in_hist_[0].size() - 1;  // this frame's index
    for (const auto& f : g_.firs) {
      const auto& h = in_hist_[f.input];
      // Taps reaching before the first frame are skipped, so the signal starts from silence.
      for (std::size_t k = 0; k < f.taps.size() && k <= n; ++k) w[f.output] += f.taps[k] * h[n - k];
    }
    if (g_.reverb) {
      // A mono reverb feeds one channel into both inputs and writes their average back to
      // channel_a.
      if (g_.reverb_mono) {
        double a = w[g_.channel_a], b = a;
        reverb_.process(a, b);
        w[g_.channel_a] = (a + b) * 0.5;
      } else {
        reverb_.process(w[g_.channel_a], w[g_.channel_b]);
      }
    }
    // Pairs run in order and change w in place, so a later pair sees the results of earlier ones.
    // The crossfeed is taken from the source before its direct filters.
    for (std::size_t k = 0; k < g_.pairs.size(); ++k) {
      const double s = w[g_.pairs[k].source];
      w[g_.pairs[k].target] += pairs_[k].c2.step(pairs_[k].c1.step(s));
      w[g_.pairs[k].source] = pairs_[k].d2.step(pairs_[k].d1.step(s));
    }
    for (auto& [ch, f] : out_bq_) w[ch] = f.step(w[ch]);

    std::vector<float> p(no);
    std::vector<double> rc(no);
    const int A = g_.alignment_delay;
    for (int o = 0; o < no; ++o) {
      const double gain = g_.output_section ? g_.output_gain[o] : 1.0;
      double v = w[o] * gain;
      v_hist_[o].push_back(v);
      // Stored as float to match the engine's precision. The output delay then reads this float
      // history.
      if (g_.kernels) v = kernel_sum(o, v_hist_[o], n);
      wet_hist_[o].push_back(static_cast<float>(v));
      w[o] = delayed(wet_hist_[o], n, g_.output_delay[o]);
      if (!std::isfinite(w[o])) {
        w[o] = 0;
        ++nonfinite;
      }
      // Dry reference: the dry mix delayed by the alignment, the kernel and the output delay.
      const float y =
          n >= static_cast<std::size_t>(A) ? static_cast<float>(d_hist_at(o, n - A, d)) : 0.0f;
      y_hist_[o].push_back(y);
      const float c = g_.kernels ? static_cast<float>(kernel_sum(o, y_hist_[o], n)) : y;
      c_hist_[o].push_back(c);
      rc[o] = delayed(c_hist_[o], n, g_.output_delay[o]);
      p[o] = static_cast<float>(w[o]);
    }
    d_hist_.push_back(d);
    // The match sees the path before its own processed gain, which is applied just after.
    match_.measure(p, rc);
    for (int o = 0; o < no; ++o) w[o] *= match_.processed_gain;

    double offset = g_.offset_db;
    // Adds back the dB that the processed gain removed, so the leveller judges level as it was
    // before that gain. For example, a gain of 0.5 adds about 6.02 dB. The 1e-6 floor caps the
    // addition at 120 dB.
    if (match_.active) offset += -20 * std::log10(std::max(1e-6, match_.processed_gain));
    std::vector<float> l(no);
    // With exactly two outputs the leveller runs as stereo. Otherwise it levels the peak over all
    // outputs and applies the same linear ratio to each. When that peak is near zero it falls back
    // to the gain in dB.
    if (no == 2) {
      leveler_.process(static_cast<float>(w[0]), static_cast<float>(w[1]), l[0], l[1],
                       g_.level_mode, g_.lift_db, offset);
    } else {
      double peak = 0;
      for (double v : w) peak = std::max(peak, std::fabs(v));
      float a = 0, unused = 0;
      leveler_.process(static_cast<float>(peak), static_cast<float>(peak), a, unused, g_.level_mode,
                       g_.lift_db, offset);
      const double gl = peak > 1e-30 ? a / peak : std::pow(10.0, leveler_.gain_db / 20);
      for (int o = 0; o < no; ++o) l[o] = static_cast<float>(w[o] * gl);
    }
    const double aim = (bypass || g_.pass_through) ? 0.0 : 1.0;
    // The mix moves at most 1/(0.025·rate) per frame, so a full crossfade takes 25 ms, which is
    // 1200 frames at 48 kHz.
    const double limit = 1.0 / (0.025 * g_.rate);
    wet_mix_ += std::clamp(aim - wet_mix_, -limit, limit);
    // The comparison measures the levelled output against the same aligned reference.
    comparison_.measure(l, rc);  // the comparison's reference equals the match's
    // The extra attenuation applies only when the reference gain is enabled.
    const double att = comparison_.reference_gain_enabled ? extra_attenuation_ : 1.0;
    const bool quiet = g_.quiet_start && frames < static_cast<std::uint64_t>(4) * g_.rate;
    for (int o = 0; o < no; ++o) {
      // The dry part uses this frame's dry mix, undelayed.
      out[o] = static_cast<float>(l[o] * wet_mix_ +
                                  d[o] * (1 - wet_mix_) * comparison_.reference_gain * att);
      if (quiet) out[o] = out[o] * 0.25118863582611084f;
      output_peak = std::max(output_peak, std::fabs(static_cast<double>(out[o])));
    }
    ++frames;
  }

  const Match& match() const { return match_; }
  const Match& comparison() const { return comparison_; }
  const Leveler& leveler() const { return leveler_; }
  double wet_mix() const { return wet_mix_; }

  std::uint64_t frames = 0, nonfinite = 0;
  double input_peak = 0, output_peak = 0;

 private:
  // Convolves the last up to 65 samples with the output's kernel. Samples before the first frame
  // count as zero.
  double kernel_sum(int o, const std::vector<double>& hist, std::size_t n) const {
    double s = 0;
    for (std::size_t j = 0; j < 65 && j <= n; ++j) s += g_.kernel[o][j] * hist[n - j];
    return s;
  }
  double kernel_sum(int o, const std::vector<float>& hist, std::size_t n) const {
    double s = 0;
    for (std::size_t j = 0; j < 65 && j <= n; ++j) s += g_.kernel[o][j] * hist[n - j];
    return s;
  }
  // Gives 0 until the history reaches past the delay.
  static double delayed(const std::vector<float>& hist, std::size_t n, int delay) {
    return n >= static_cast<std::size_t>(delay) ? static_cast<double>(hist[n - delay]) : 0.0;
  }
  double d_hist_at(int o, std::size_t k, const std::vector<double>& current) const {
    return k < d_hist_.size() ? d_hist_[k][o] : current[o];
  }

  // Builds one template and derives two meters from it. The comparison is always active, with
  // processed gain 1 and its ratio scaled by the processed gain. The match is active only with
  // flag 1 and keeps a reference gain of 1. Each gain starts equal to its target. holdoff waits
  // raw_latency frames, which is 5+100+32 = 137 for every_stage.
  void setup_match() {
    const std::uint32_t f = g_.lm_flags;
    Match m;
    m.auto_gain = f & 1;
    m.reference_gain_enabled = f & 2;
    m.target = g_.target;
    m.ratio = g_.ratio;
    // For every_stage this gives processed 0.7, and reference min(0.8×0.7, 0.9) = 0.56.
    m.processed_gain = std::min(g_.processed_gain, 1.0);
    m.reference_gain =
        m.reference_gain_enabled ? std::min(g_.ratio * m.processed_gain, g_.reference_gain) : 1.0;
    m.processed_gain_target = m.processed_gain;
    m.reference_gain_target = m.reference_gain;
    m.power_coef = 1 - std::exp(-1.0 / g_.rate);
    m.gain_coef = 1 - std::exp(-1.0 / (0.15 * g_.rate));
    m.holdoff = raw_latency();
    m.weight = g_.channel_weight;
    for (int c = 0; c < g_.outputs; ++c) {
      m.ref.push_back({DirectForm1{g_.weight1}, DirectForm1{g_.weight2}});
      m.proc.push_back({DirectForm1{g_.weight1}, DirectForm1{g_.weight2}});
    }
    comparison_ = m;
    comparison_.active = true;
    comparison_.auto_gain = false;
    comparison_.ratio = m.ratio * m.processed_gain;
    comparison_.processed_gain = comparison_.processed_gain_target = 1.0;
    match_ = m;
    match_.active = m.auto_gain;
    match_.reference_gain_enabled = false;
    match_.reference_gain = match_.reference_gain_target = 1.0;
    if (f & 4) extra_attenuation_ = 1.0;
  }

  struct Chan {
    int ch;
    DirectForm1 f;
  };
  struct PairState {
    DirectForm1 c1, c2, d1, d2;
  };
  // Held by value. reverb_ points at this copy.
  Graph g_;
  std::vector<Chan> in_bq_, out_bq_;
  std::vector<PairState> pairs_;
  // Each history grows by one entry per frame, so memory grows with the number of frames.
  std::vector<std::vector<double>> in_hist_, v_hist_;
  std::vector<std::vector<float>> wet_hist_, y_hist_, c_hist_;
  std::vector<std::vector<double>> d_hist_;
  Reverb reverb_;
  Match match_, comparison_;
  Leveler leveler_;
  double wet_mix_ = 1.0;
  double extra_attenuation_ = 0.9257633851208253;
};

}  // namespace oracle
