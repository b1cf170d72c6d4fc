// The frame's biquad chains against BiquadSection::step run one section at a
// time in list order: every state must match exactly, whichever way the
// frame groups the sections (independent channels together or one by one).
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "engine/tests/graph_fixture.h"
#include "graphkit/filter_designs.h"
#include "graphkit/graph_writer.h"

namespace corvane {
namespace {

namespace gk = graphkit;

struct ChainCase {
  std::string name;
  std::vector<std::pair<std::uint32_t, std::int32_t>> sections;  // (side, channel) in list order
};

// Four channels; the simple graph's one-tap FIRs pass input c to output c.
std::vector<ChainCase> chain_cases() {
  return {
      {"runs of four channels",
       {{0, 0},
        {0, 1},
        {0, 2},
        {0, 3},
        {0, 1},
        {0, 0},
        {0, 3},
        {0, 2},
        {1, 3},
        {1, 2},
        {1, 1},
        {1, 0},
        {1, 0},
        {1, 1},
        {1, 2},
        {1, 3}}},
      {"a channel repeated within four",
       {{0, 0},
        {0, 1},
        {0, 0},
        {0, 2},
        {0, 3},
        {0, 3},
        {0, 1},
        {0, 2},
        {1, 2},
        {1, 2},
        {1, 0},
        {1, 1},
        {1, 3},
        {1, 0}}},
      {"sides interleaved",
       {{1, 0},
        {0, 0},
        {1, 1},
        {0, 1},
        {0, 2},
        {0, 3},
        {1, 2},
        {1, 3},
        {0, 0},
        {0, 1},
        {0, 2},
        {0, 3},
        {1, 0},
        {1, 1},
        {1, 2},
        {1, 3}}},
      {"groups cut by the list end",
       {{0, 0},
        {0, 1},
        {0, 2},
        {0, 3},
        {0, 0},
        {0, 1},
        {1, 0},
        {1, 1},
        {1, 2},
        {1, 3},
        {1, 0},
        {1, 1},
        {1, 2}}},
  };
}

class BiquadChain : public ::testing::TestWithParam<ChainCase> {};

TEST_P(BiquadChain, EveryStateEqualsTheSectionStepInListOrder) {
  constexpr int kChannels = 4;
  gk::GraphDescription d = gk::GraphDescription::simple(kChannels, kChannels);
  std::vector<BiquadSection> model;
  int n = 0;
  for (const auto& [side, channel] : GetParam().sections) {
    // Distinct sections that ring down within a few hundred frames.
    const gk::Coefs c = n % 2 ? gk::peaking(700.0 + 300.0 * n, 5.0, 0.8, 48000.0)
                              : gk::lowpass(2000.0 + 500.0 * n, 0.7, 48000.0);
    d.biquads.push_back({side, channel, c});
    BiquadSection s;
    s.side = side;
    s.channel = channel;
    s.b0 = c.b0;
    s.b1 = c.b1;
    s.b2 = c.b2;
    s.a1 = c.a1;
    s.a2 = c.a2;
    model.push_back(s);
    ++n;
  }
  fixture::EnginePtr e = fixture::load_engine(d);
  ASSERT_TRUE(e);

  // Noise, a NaN, then silence with float subnormals: the states ring down
  // through the flush threshold.
  std::uint32_t seed = 12345;
  auto noise = [&] {
    seed = seed * 1664525u + 1013904223u;
    return static_cast<float>(static_cast<double>(seed >> 8) / 16777216.0 - 0.5);
  };
  float in[kChannels], out[kChannels];
  for (int frame = 0; frame < 12000; ++frame) {
    for (int c = 0; c < kChannels; ++c) {
      in[c] = frame < 600 ? noise() : (frame % 97 == c ? 1e-40f : 0.0f);
      if (frame == 300 && c == 2) in[c] = std::numeric_limits<float>::quiet_NaN();
    }
    e->process_frame(in, out, false);

    double v[kChannels];
    for (int c = 0; c < kChannels; ++c)
      v[c] = std::isfinite(in[c]) ? static_cast<double>(in[c]) : 0.0;
    for (BiquadSection& s : model)
      if (s.side == 0) v[s.channel] = s.step(v[s.channel]);
    for (BiquadSection& s : model)
      if (s.side == 1) v[s.channel] = s.step(v[s.channel]);

    for (std::size_t k = 0; k < model.size(); ++k) {
      ASSERT_EQ(e->biquads[k].s1, model[k].s1) << "section " << k << " frame " << frame;
      ASSERT_EQ(e->biquads[k].s2, model[k].s2) << "section " << k << " frame " << frame;
    }
  }
  // Silence leaves flushed states, not subnormal remains.
  int flushed = 0;
  for (const BiquadSection& s : e->biquads) {
    EXPECT_TRUE(s.s1 == 0.0 || std::fabs(s.s1) >= 1e-30) << s.s1;
    EXPECT_TRUE(s.s2 == 0.0 || std::fabs(s.s2) >= 1e-30) << s.s2;
    flushed += (s.s1 == 0.0) + (s.s2 == 0.0);
  }
  EXPECT_GT(flushed, 0);
}

INSTANTIATE_TEST_SUITE_P(Layouts, BiquadChain, ::testing::ValuesIn(chain_cases()),
                         [](const ::testing::TestParamInfo<ChainCase>& p) {
                           std::string s;
                           for (char ch : p.param.name) s += ch == ' ' ? '_' : ch;
                           return s;
                         });

}  // namespace
}  // namespace corvane
