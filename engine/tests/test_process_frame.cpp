// Frame processor: the edges of the chain (non-finite samples, bypass,
// pass-through, quiet start, leveller, one-channel reverb, output delays and
// the level-match references) and the real-time rule of no allocation.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <mutex>
#include <string>
#include <vector>

#include "engine/tests/test_frame_oracle_graphs.h"
#include "testsupport/alloc_guard.h"

#if defined(__SSE__)
#include <xmmintrin.h>
#endif
#if defined(__linux__)
#include <dlfcn.h>
#include <linux/seccomp.h>
#include <pthread.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

namespace {

using namespace frametest;

constexpr float kQuiet = 0.25118863582611084f;

std::vector<std::vector<float>> noise_frames(int frames, int channels, float amp,
                                             std::uint32_t seed) {
  Noise n(seed);
  std::vector<std::vector<float>> v(frames, std::vector<float>(channels));
  for (auto& f : v)
    for (float& s : f) s = n.next(amp);
  return v;
}

// A non-finite input sample is processed as 0 (the whole chain stays equal to
// a twin fed 0 there), counted once, and leaves the input meter alone.
TEST(ProcessFrameNonFinite, InputSampleActsAsZeroAndIsCounted) {
  for (const float bad :
       {std::numeric_limits<float>::quiet_NaN(), std::numeric_limits<float>::infinity(),
        -std::numeric_limits<float>::infinity()}) {
    SCOPED_TRACE(bad);
    EnginePtr a = load_engine(every_stage());
    EnginePtr b = load_engine(every_stage());
    ASSERT_TRUE(a && b);
    const auto in = noise_frames(3000, 2, 0.5f, 3);
    float oa[2], ob[2];
    for (int n = 0; n < 3000; ++n) {
      std::vector<float> ia = in[n], ib = in[n];
      if (n == 1000) {
        ia[1] = bad;
        ib[1] = 0.0f;
      }
      a->process_frame(ia.data(), oa, false);
      b->process_frame(ib.data(), ob, false);
      ASSERT_EQ(oa[0], ob[0]) << "frame " << n;
      ASSERT_EQ(oa[1], ob[1]) << "frame " << n;
    }
    EXPECT_EQ(a->nonfinite, 1u);
    EXPECT_EQ(b->nonfinite, 0u);
    EXPECT_EQ(a->input_peak, b->input_peak);
    EXPECT_TRUE(std::isfinite(a->input_peak));
  }
}

// A processed value that overflows the float delay line is replaced after the
// delay, where it is counted, and the frame plays silence.
TEST(ProcessFrameNonFinite, OverflowAfterOutputDelayIsSilenced) {
  gk::GraphDescription d = gk::GraphDescription::simple(1, 1);
  d.firs[0].taps = {32.0};
  d.output_delay = {2};
  d.level_lift_db = 0.0;
  EnginePtr e = load_engine(d);
  ASSERT_TRUE(e);
  const float huge = 3e38f;
  float out = 1.0f, in = 0.25f;
  e->process_frame(&huge, &out, false);  // 32 x 3e38 does not fit a float
  for (int n = 1; n <= 4; ++n) {
    e->process_frame(&in, &out, false);
    if (n < 2) {
      EXPECT_EQ(e->nonfinite, 0u);
    }
    if (n == 2) {
      EXPECT_EQ(e->nonfinite, 1u);
      EXPECT_EQ(out, 0.0f);
    }
    if (n > 2) {
      EXPECT_EQ(out, 8.0f);
    }  // 0.25 x 32, two frames late
  }
  EXPECT_EQ(e->nonfinite, 1u);
}

struct BypassCase {
  std::string name;
  gk::GraphDescription graph;
  double reference_gain;  // the comparison block's gain on the dry path
  double attenuation;
};

std::vector<BypassCase> bypass_cases() {
  std::vector<BypassCase> v;
  gk::GraphDescription lm = every_stage();  // ratio 0.8, processed 0.7, reference 0.9
  v.push_back(
      {"reference_gain_and_attenuation", lm, std::fmin(0.8 * 0.7, 0.9), 0.9257633851208253});
  lm.level_match->lm_flags |= 4;
  v.push_back({"reference_gain_no_attenuation", lm, std::fmin(0.8 * 0.7, 0.9), 1.0});
  lm.level_match->lm_flags &= ~2u;
  v.push_back({"reference_gain_disabled", lm, 1.0, 1.0});
  gk::GraphDescription plain = every_stage(44100);
  plain.level_match.reset();
  v.push_back({"no_level_match_44100", plain, 1.0, 1.0});
  return v;
}

// Bypass from the first frame: a linear 25 ms move from the processed output
// to the undelayed dry mix, which it then equals exactly.
TEST(ProcessFrameBypass, RampsLinearlyToScaledDryMix) {
  for (const BypassCase& c : bypass_cases()) {
    SCOPED_TRACE(c.name);
    EnginePtr wet = load_engine(c.graph);
    EnginePtr byp = load_engine(c.graph);
    ASSERT_TRUE(wet && byp);
    EXPECT_GT(byp->latency(), 0);
    const double ramp = 0.025 * c.graph.sample_rate;
    const auto in = noise_frames(3000, 2, 0.5f, 5);
    float ow[2], ob[2];
    for (int n = 0; n < 3000; ++n) {
      wet->process_frame(in[n].data(), ow, false);
      byp->process_frame(in[n].data(), ob, true);
      const double w_n = std::fmax(0.0, 1.0 - (n + 1) / ramp);
      for (int o = 0; o < 2; ++o) {
        const double dry = c.graph.matrix[o][0] * in[n][0] + c.graph.matrix[o][1] * in[n][1];
        const double scaled = dry * c.reference_gain * c.attenuation;
        if (n + 1 >= std::ceil(ramp) + 1) {
          ASSERT_EQ(ob[o], static_cast<float>(scaled)) << "frame " << n;
        } else {
          ASSERT_NEAR(ob[o], ow[o] * w_n + scaled * (1.0 - w_n), 1e-6) << "frame " << n;
        }
      }
    }
    EXPECT_EQ(byp->wet_mix, 0.0);
    EXPECT_EQ(byp->latency(), 0);
  }
}

// A pass-through graph starts dry and stays dry whatever bypass says: its
// output is its input, sample for sample (float subnormals included).
TEST(ProcessFramePassThrough, OutputEqualsInput) {
  const float subnormals[] = {std::numeric_limits<float>::denorm_min(),
                              -std::numeric_limits<float>::min() / 3.0f, 1e-40f};
  for (const int channels : {1, 2, 5}) {
    for (const bool bypass : {false, true}) {
      SCOPED_TRACE(std::to_string(channels) + (bypass ? " bypassed" : " not bypassed"));
      gk::GraphDescription d = gk::GraphDescription::simple(channels, channels);
      d.flags = 5;
      d.level_lift_db = 0.0;
      EnginePtr e = load_engine(d);
      ASSERT_TRUE(e);
      auto in = noise_frames(1000, channels, 1.0f, 9);
      for (int n = 0; n < 1000; n += 7)
        for (int c = 0; c < channels; ++c) in[n][c] = subnormals[(n + c) % 3];
      std::vector<float> out(channels);
      for (int n = 0; n < 1000; ++n) {
        e->process_frame(in[n].data(), out.data(), bypass);
        for (int c = 0; c < channels; ++c) ASSERT_EQ(out[c], in[n][c]) << "frame " << n;
      }
      EXPECT_EQ(e->wet_mix, 0.0);
      EXPECT_EQ(e->latency(), 0);
    }
  }
  // The input meter takes a subnormal sample as it is, and a unit processed
  // path (float delay line, leveller at 0 dB) passes it unchanged too.
  for (const std::uint32_t flags : {5u, 0u}) {
    SCOPED_TRACE(flags);
    gk::GraphDescription d = gk::GraphDescription::simple(1, 1);
    d.flags = flags;
    EnginePtr e = load_engine(d);
    ASSERT_TRUE(e);
    float out = 1.0f;
    e->process_frame(&subnormals[2], &out, false);
    EXPECT_EQ(e->input_peak, static_cast<double>(subnormals[2]));
    EXPECT_EQ(out, subnormals[2]);
  }
}

// Quiet start: -12 dB up to and including frame 4 x rate - 1, full level from
// the next frame, with no ramp.
TEST(ProcessFrameQuietStart, LastQuietFrameIsFourSecondsMinusOne) {
  for (const int rate : {44100, 192000}) {
    SCOPED_TRACE(rate);
    gk::GraphDescription d = gk::GraphDescription::simple(1, 1);
    d.sample_rate = rate;
    d.flags = 2;
    EnginePtr e = load_engine(d);
    ASSERT_TRUE(e);
    const float in = 0.5f;
    float out = 0.0f;
    const int last_quiet = 4 * rate - 1;
    for (int n = 0; n <= last_quiet + 2; ++n) {
      e->process_frame(&in, &out, false);
      if (n == 0 || n == last_quiet) {
        ASSERT_EQ(out, 0.5f * kQuiet) << "frame " << n;
      }
      if (n > last_quiet) {
        ASSERT_EQ(out, 0.5f) << "frame " << n;
      }
    }
    EXPECT_EQ(e->output_peak, 0.5);
  }
}

// The leveller through the engine: gain held for 2 s, then 0.1 dB/s up to
// the Smooth target of min(17 x 0.25, 3) dB for a steady -40 dB input.
TEST(ProcessFrameLeveller, SmoothTimelineOnSteadyInput) {
  const int rate = 44100;
  gk::GraphDescription d = gk::GraphDescription::simple(2, 2);
  d.sample_rate = rate;
  d.level_mode = 1;
  d.level_lift_db = 3.0;
  EnginePtr e = load_engine(d);
  ASSERT_TRUE(e);
  const float in[2] = {0.01f, 0.01f};
  float out[2];
  const std::uint64_t hold = 2ull * rate;
  for (std::uint64_t n = 0; n < 33ull * rate; ++n) {
    e->process_frame(in, out, false);
    if (n + 1 == hold) {
      ASSERT_EQ(e->leveler.gain_db, 0.0);
      ASSERT_EQ(out[0], 0.01f);
    }
    if (n + 1 == hold + 10ull * rate) {
      EXPECT_NEAR(e->leveler.gain_db, 1.0, 1e-3);
    }
  }
  EXPECT_NEAR(e->leveler.gain_db, 3.0, 1e-9);
  EXPECT_NEAR(out[0], 0.01 * std::pow(10.0, 3.0 / 20.0), 1e-8);
  EXPECT_EQ(out[0], out[1]);
}

// The leveller judges the level before the match gain: -52 dB processed
// material matched down by 0.5 (to -58 dB) still counts as -52 dB, above the
// -55 dB hold threshold, so the gain rises after 2 s.
TEST(ProcessFrameLeveller, OffsetFollowsTheMatchGain) {
  for (const bool with_match : {true, false}) {
    SCOPED_TRACE(with_match);
    const int rate = 44100;
    gk::GraphDescription d = gk::GraphDescription::simple(2, 2);
    d.sample_rate = rate;
    d.level_mode = 1;
    d.level_lift_db = 12.0;
    gk::LevelMatchSection lm;
    lm.lm_flags = 1;
    lm.processed_gain = 0.5;
    if (with_match) d.level_match = lm;
    EnginePtr e = load_engine(d);
    ASSERT_TRUE(e);
    const float amp = static_cast<float>(std::pow(10.0, (with_match ? -52.0 : -58.0) / 20.0));
    const float in[2] = {amp, amp};
    float out[2];
    for (int n = 0; n < 3 * rate; ++n) e->process_frame(in, out, false);
    // Both see -58 dB after the match gain; only the matched graph adds 6 dB back.
    if (with_match)
      EXPECT_GT(e->leveler.gain_db, 0.05);
    else
      EXPECT_EQ(e->leveler.gain_db, 0.0);
  }
}

// With other than two outputs the leveller runs on the peak; on silence the
// current gain is applied instead of a ratio (no 0/0).
TEST(ProcessFrameLeveller, PeakRuleOnSilenceUsesCurrentGain) {
  for (const int outputs : {1, 3}) {
    SCOPED_TRACE(outputs);
    const int rate = 44100;
    gk::GraphDescription d = gk::GraphDescription::simple(1, outputs);
    d.sample_rate = rate;
    d.level_mode = 2;
    d.level_lift_db = 12.0;
    d.matrix.assign(outputs, {1.0});
    d.firs.clear();
    for (int o = 0; o < outputs; ++o) d.firs.push_back(fir(o, 0, {1.0 - 0.25 * o}));
    EnginePtr e = load_engine(d);
    ASSERT_TRUE(e);
    std::vector<float> out(outputs);
    const float quiet = 0.01f;
    for (int n = 0; n < 4 * rate; ++n) e->process_frame(&quiet, out.data(), false);
    const double boosted = e->leveler.gain_db;
    ASSERT_GT(boosted, 0.2);
    // Louder outputs and quieter ones get the same gain.
    for (int o = 0; o < outputs; ++o)
      EXPECT_NEAR(out[o], quiet * (1.0 - 0.25 * o) * std::pow(10.0, boosted / 20), 1e-7);
    const float zero = 0.0f;
    for (int n = 0; n < 100; ++n) {
      e->process_frame(&zero, out.data(), false);
      for (float v : out) ASSERT_EQ(v, 0.0f);
    }
    const float tiny = 1e-31f;  // a peak at or below 1e-30 is silence to the ratio rule
    e->process_frame(&tiny, out.data(), false);
    const double g = std::pow(10.0, e->leveler.gain_db / 20);
    EXPECT_GT(e->leveler.gain_db, 0.2);
    for (int o = 0; o < outputs; ++o)
      EXPECT_NEAR(out[o], static_cast<double>(tiny) * (1.0 - 0.25 * o) * g, 1e-37);
  }
}

// A one-channel reverb on output 3 adds to output 3 only.
TEST(ProcessFrameReverb, OneChannelReverbTouchesOnlyItsChannel) {
  gk::GraphDescription d = gk::GraphDescription::simple(1, 5);
  d.matrix.assign(5, {1.0});
  d.firs.clear();
  for (int o = 0; o < 5; ++o) d.firs.push_back(fir(o, 0, decaying_fir(50 + 20 * o, 30 + o)));
  d.level_lift_db = 0.0;
  gk::GraphDescription with = d;
  with.reverb = room(48000, 3, 3, true);
  EnginePtr dry = load_engine(d);
  EnginePtr rev = load_engine(with);
  ASSERT_TRUE(dry && rev);
  const auto in = noise_frames(4000, 1, 0.5f, 11);
  float od[5], orv[5];
  double moved = 0.0;
  for (int n = 0; n < 4000; ++n) {
    dry->process_frame(in[n].data(), od, false);
    rev->process_frame(in[n].data(), orv, false);
    for (int o = 0; o < 5; ++o)
      if (o != 3) {
        ASSERT_EQ(orv[o], od[o]) << "output " << o << " frame " << n;
      }
    moved = std::fmax(moved, std::fabs(orv[3] - od[3]));
  }
  EXPECT_GT(moved, 1e-3);
}

// An output delay shifts that output by exactly its length; the other output
// is untouched.
TEST(ProcessFrameDelays, OutputDelayShiftsItsOutput) {
  gk::GraphDescription d = gk::GraphDescription::simple(2, 2);
  d.firs = {fir(0, 0, decaying_fir(200, 41)), fir(1, 1, decaying_fir(300, 42)),
            fir(1, 0, decaying_fir(90, 43))};
  d.level_lift_db = 0.0;
  gk::GraphDescription delayed = d;
  delayed.output_delay = {0, 5};
  EnginePtr a = load_engine(d);
  EnginePtr b = load_engine(delayed);
  ASSERT_TRUE(a && b);
  const auto in = noise_frames(1000, 2, 0.5f, 13);
  std::vector<float> out1_plain;
  float oa[2], ob[2];
  for (int n = 0; n < 1000; ++n) {
    a->process_frame(in[n].data(), oa, false);
    b->process_frame(in[n].data(), ob, false);
    out1_plain.push_back(oa[1]);
    ASSERT_EQ(ob[0], oa[0]);
    ASSERT_EQ(ob[1], n < 5 ? 0.0f : out1_plain[n - 5]) << "frame " << n;
  }
}

struct ReferenceCase {
  std::string name;
  std::vector<std::int32_t> output_delay;
  int alignment;
  bool kernels;
};

// The level-match references carry the processed path's delays: an impulse
// reaches each output's reference and processed weighting filters on the same
// frame, alignment + kernel half + that output's delay.
TEST(ProcessFrameDelays, ReferencesAreAlignedWithTheProcessedPath) {
  const std::vector<ReferenceCase> cases = {
      {"no_delay", {0, 0}, 0, false},
      {"delay_5", {0, 5}, 0, false},
      {"alignment_and_delays", {3, 5}, 12, false},
      {"kernel_alignment_delays", {0, 5}, 7, true},
  };
  for (const ReferenceCase& c : cases) {
    SCOPED_TRACE(c.name);
    gk::GraphDescription d = gk::GraphDescription::simple(2, 2);
    d.alignment_delay = c.alignment;
    d.output_delay = c.output_delay;
    d.level_lift_db = 0.0;
    std::vector<double> taps(c.alignment + 1, 0.0);
    taps.back() = 1.0;  // the processed path's design delay equals the alignment
    d.firs = {fir(0, 0, taps), fir(1, 1, taps)};
    if (c.kernels) {
      gk::OutputSection out;
      out.kernels = true;  // the writer's default kernels are a unit tap at 32
      d.output_section = out;
    }
    gk::LevelMatchSection lm;
    lm.lm_flags = 1 | 2;
    lm.stage1 = peaking(1000, 6, 0.7, 48000);
    d.level_match = lm;
    EnginePtr e = load_engine(d);
    ASSERT_TRUE(e);
    const int kh = c.kernels ? 32 : 0;
    int first_ref[2] = {-1, -1}, first_proc[2] = {-1, -1}, first_match_ref[2] = {-1, -1};
    float out[2];
    for (int n = 0; n < 100; ++n) {
      const float in[2] = {n == 0 ? 0.5f : 0.0f, n == 0 ? -0.25f : 0.0f};
      e->process_frame(in, out, false);
      for (int o = 0; o < 2; ++o) {
        if (first_ref[o] < 0 && e->comparison.reference_filters[o][0].s1 != 0.0) first_ref[o] = n;
        if (first_proc[o] < 0 && e->comparison.processed_filters[o][0].s1 != 0.0) first_proc[o] = n;
        if (first_match_ref[o] < 0 && e->match.reference_filters[o][0].s1 != 0.0)
          first_match_ref[o] = n;
      }
    }
    for (int o = 0; o < 2; ++o) {
      const int expect = c.alignment + kh + c.output_delay[o];
      EXPECT_EQ(first_ref[o], expect) << "output " << o;
      EXPECT_EQ(first_match_ref[o], expect) << "output " << o;
      EXPECT_EQ(first_proc[o], expect) << "output " << o;
    }
  }
}

// Powers and gains stay put for the raw latency (the holdoff set at load)
// even while an earlier output's reference already carries signal.
TEST(ProcessFrameLevelMatch, HoldoffIsTheRawLatency) {
  gk::GraphDescription d = gk::GraphDescription::simple(2, 2);
  d.alignment_delay = 4;
  d.output_delay = {0, 9};
  d.level_lift_db = 0.0;
  gk::OutputSection out;
  out.kernels = true;
  d.output_section = out;
  gk::LevelMatchSection lm;
  lm.lm_flags = 1 | 2;
  d.level_match = lm;
  EnginePtr e = load_engine(d);
  ASSERT_TRUE(e);
  const int raw = 9 + 4 + 32;
  ASSERT_EQ(e->raw_latency(), raw);
  const float in[2] = {0.5f, 0.5f};
  float o[2];
  for (int n = 0; n < raw; ++n) {
    e->process_frame(in, o, false);
    ASSERT_EQ(e->comparison.reference_power, 0.0) << "frame " << n;
    ASSERT_EQ(e->match.reference_power, 0.0) << "frame " << n;
  }
  e->process_frame(in, o, false);
  EXPECT_GT(e->comparison.reference_power, 0.0);
  EXPECT_GT(e->match.reference_power, 0.0);
  EXPECT_EQ(e->comparison.measured_frames, 1u);
}

// End to end: a processed path at half the aligned dry level. The match block
// measures before its own gain (L = 0.5, not 0.4) and the comparison measures
// the levelled output (0.8 x 0.5 = 0.4); finish needs 0.4 s of valid frames.
TEST(ProcessFrameLevelMatch, FinishSetsGainsFromTheMeasuredPaths) {
  gk::GraphDescription d = gk::GraphDescription::simple(1, 1);
  d.alignment_delay = 10;
  std::vector<double> taps(11, 0.0);
  taps[10] = 0.5;
  d.firs = {fir(0, 0, taps)};
  d.level_lift_db = 0.0;
  gk::LevelMatchSection lm;
  lm.lm_flags = 1 | 2;
  lm.target = 0.25;
  lm.processed_gain = 0.8;
  lm.reference_gain = 1.0;
  d.level_match = lm;
  EnginePtr e = load_engine(d);
  ASSERT_TRUE(e);
  const std::uint64_t T = e->match.threshold();
  ASSERT_EQ(T, 19200u);
  Noise noise(17);
  float in = 0, out = 0;
  while (e->match.measured_frames + 1 < T) {
    in = noise.next(0.5f);
    e->process_frame(&in, &out, false);
  }
  e->match.finish();
  e->comparison.finish();
  EXPECT_EQ(e->match.processed_gain, 0.8) << "finish acted one frame early";
  in = noise.next(0.5f);
  e->process_frame(&in, &out, false);
  ASSERT_EQ(e->match.measured_frames, T);
  e->match.finish();
  e->comparison.finish();
  EXPECT_NEAR(e->match.processed_gain, 0.5, 1e-6);
  EXPECT_NEAR(e->comparison.reference_gain, 0.4, 1e-6);

  // Bypassed, the dry path now plays at 0.4 with the extra attenuation.
  for (int n = 0; n < 2000; ++n) {
    in = noise.next(0.5f);
    e->process_frame(&in, &out, true);
  }
  EXPECT_EQ(out, static_cast<float>(in * e->comparison.reference_gain * 0.9257633851208253));
}

// The real-time rule: no allocation or release inside process_frame, block
// steps and every stage included.
TEST(ProcessFrameRealTime, NoAllocation) {
  std::vector<std::pair<std::string, gk::GraphDescription>> graphs;
  graphs.emplace_back("every_stage", every_stage());
  graphs.emplace_back("every_stage_129_bins", every_stage(48000, 8400));
  gk::GraphDescription mono = gk::GraphDescription::simple(1, 5);
  mono.reverb = room(48000, 3, 3, true);
  mono.level_mode = 2;
  graphs.emplace_back("five_outputs_mono_reverb", mono);
  gk::GraphDescription pass = gk::GraphDescription::simple(2, 2);
  pass.flags = 5;
  graphs.emplace_back("pass_through", pass);
  gk::GraphDescription quiet = gk::GraphDescription::simple(2, 2);
  quiet.flags = 2;
  graphs.emplace_back("quiet_start", quiet);
  for (auto& [name, desc] : graphs) {
    SCOPED_TRACE(name);
    EnginePtr e = load_engine(desc);
    ASSERT_TRUE(e);
    const auto in = noise_frames(400, desc.inputs, 0.5f, 19);
    std::vector<float> out(desc.outputs);
    EXPECT_NO_ALLOCATION(for (int n = 0; n < 400; ++n)
                             e->process_frame(in[n].data(), out.data(), n % 150 > 100));
    // The block path likewise, over blocks that cross the 128-frame step.
    std::vector<float> flat, block_out(static_cast<std::size_t>(desc.outputs) * 400);
    for (const auto& frame : in) flat.insert(flat.end(), frame.begin(), frame.end());
    EXPECT_NO_ALLOCATION({
      e->process_block(flat.data(), block_out.data(), 300, false);
      e->process_block(flat.data(), block_out.data(), 100, true);
    });
  }
}

// Silence leaves no subnormal state: the power averages of the leveller and
// both level-match blocks fall from the smallest normal double to 0.
TEST(ProcessFrameRealTime, SilenceLeavesNoSubnormalPowers) {
  gk::GraphDescription d = gk::GraphDescription::simple(2, 2);
  d.level_mode = 1;
  d.level_match = gk::LevelMatchSection{};
  d.level_match->lm_flags = 1 | 2;
  EnginePtr e = load_engine(d);
  ASSERT_TRUE(e);
  ASSERT_TRUE(e->match.active && e->comparison.active);
  const double smallest = std::numeric_limits<double>::min();
  double* powers[] = {&e->leveler.power_slow,         &e->leveler.power_fast,
                      &e->match.reference_power,      &e->match.processed_power,
                      &e->comparison.reference_power, &e->comparison.processed_power};
  for (double* p : powers) *p = smallest;
  const float in[2] = {0.0f, 0.0f};
  float out[2];
  e->process_frame(in, out, false);
  for (double* p : powers) EXPECT_EQ(*p, 0.0);
}

#if defined(__SSE__)
// The frame leaves the caller's floating-point control state as it was,
// whatever it was before.
TEST(ProcessFrameRealTime, RestoresTheCallersFloatingPointControl) {
  EnginePtr e = load_engine(every_stage());
  ASSERT_TRUE(e);
  const unsigned int saved = _mm_getcsr();
  const float in[2] = {0.25f, -0.25f};
  float out[2];
  for (const unsigned int mode : {saved & ~0x8040u, saved | 0x8040u}) {
    _mm_setcsr(mode);
    for (int n = 0; n < 300; ++n) e->process_frame(in, out, false);
    EXPECT_EQ(_mm_getcsr() & ~0x3Fu, mode & ~0x3Fu);  // exception flags aside
  }
  _mm_setcsr(saved);
}
#endif

#if defined(__linux__)
// Runs `body` in a child process under strict seccomp, where any system call
// other than read, write and exit kills the child. True when it exited cleanly.
template <class F>
bool runs_without_system_calls(F&& body, std::string& why) {
  const pid_t pid = fork();
  if (pid == 0) {
    if (prctl(PR_SET_SECCOMP, SECCOMP_MODE_STRICT) != 0) syscall(SYS_exit, 2);
    body();
    syscall(SYS_exit, 0);
  }
  int status = 0;
  if (pid < 0 || waitpid(pid, &status, 0) != pid) {
    why = "fork or wait failed";
    return false;
  }
  if (WIFSIGNALED(status)) why = "killed by signal " + std::to_string(WTERMSIG(status));
  if (WIFEXITED(status)) why = "exit code " + std::to_string(WEXITSTATUS(status));
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// The real-time rule on system calls: a whole run of frames, block steps
// included, under a filter that kills the process at the first system call.
TEST(ProcessFrameRealTime, NoSystemCall) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "sanitizer run-times make system calls of their own";
#else
  std::string why;
  // The harness itself: a plain system call is caught.
  EXPECT_FALSE(runs_without_system_calls([] { (void)syscall(SYS_getpid); }, why));
  EXPECT_EQ(why, "killed by signal 9");

  for (const auto& desc : {every_stage(), every_stage(48000, 8400)}) {
    EnginePtr e = load_engine(desc);
    ASSERT_TRUE(e);
    const auto in = noise_frames(600, desc.inputs, 0.5f, 23);
    std::vector<float> out(desc.outputs);
    std::vector<float> flat, block_out(static_cast<std::size_t>(desc.outputs) * 200);
    for (const auto& frame : in) flat.insert(flat.end(), frame.begin(), frame.end());
    const float nan = std::numeric_limits<float>::quiet_NaN();
    EXPECT_TRUE(runs_without_system_calls(
        [&] {
          for (int n = 0; n < 600; ++n) e->process_frame(in[n].data(), out.data(), n % 200 > 150);
          const float bad[2] = {nan, 1e30f};
          e->process_frame(bad, out.data(), false);
          for (int n = 0; n < 600; n += 200)
            e->process_block(flat.data() + static_cast<std::size_t>(n) * desc.inputs,
                             block_out.data(), 200, n == 200);
        },
        why))
        << why;
  }
#endif
}
#endif

}  // namespace

#if defined(__linux__) && !defined(__SANITIZE_THREAD__)
// Lock counting for this test program: every pthread mutex lock taken on a
// thread while its counter is armed is counted, then passed on.
namespace {
thread_local bool g_count_locks = false;
thread_local int g_locks = 0;

template <class Fn>
Fn next_symbol(const char* name) {
  return reinterpret_cast<Fn>(dlsym(RTLD_NEXT, name));
}
}  // namespace

extern "C" int pthread_mutex_lock(pthread_mutex_t* m) {
  static const auto real = next_symbol<int (*)(pthread_mutex_t*)>("pthread_mutex_lock");
  if (g_count_locks) ++g_locks;
  return real(m);
}

extern "C" int pthread_mutex_trylock(pthread_mutex_t* m) {
  static const auto real = next_symbol<int (*)(pthread_mutex_t*)>("pthread_mutex_trylock");
  if (g_count_locks) ++g_locks;
  return real(m);
}

namespace {

template <class F>
int locks_taken(F&& body) {
  g_locks = 0;
  g_count_locks = true;
  body();
  g_count_locks = false;
  return g_locks;
}

// The real-time rule on locks: no mutex is taken during a run of frames.
TEST(ProcessFrameRealTime, NoLock) {
  std::mutex m;
  EXPECT_EQ(locks_taken([&] { std::lock_guard<std::mutex> hold(m); }), 1) << "the counter itself";
  for (const auto& desc : {every_stage(), every_stage(48000, 8400)}) {
    EnginePtr e = load_engine(desc);
    ASSERT_TRUE(e);
    const auto in = noise_frames(600, desc.inputs, 0.5f, 29);
    std::vector<float> out(desc.outputs);
    EXPECT_EQ(locks_taken([&] {
                for (int n = 0; n < 600; ++n)
                  e->process_frame(in[n].data(), out.data(), n % 200 > 150);
              }),
              0);
  }
}

}  // namespace
#endif
