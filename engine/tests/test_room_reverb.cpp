/*
 * Tests the room reverb's section loader and its per-frame processing. Sections are built as a
 * Section value and serialized by encode, so each load case edits one or two fields of a valid
 * default and checks whether it is accepted. Process output is compared sample by sample with
 * ModelReverb, a direct re-implementation of the network: two diffusers feeding an eight-line
 * Hadamard feedback network. Other tests check when an impulse arrives, which channels
 * process_channels touches, exact decay to zero, and pass-through when nothing was loaded.
 */
#include "engine/room_reverb.h"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <functional>
#include <limits>
#include <random>
#include <vector>

#include "graphkit/graph_writer.h"

using corvane::ByteReader;
using corvane::RoomReverb;
using corvane::graphkit::put_f64;
using corvane::graphkit::put_i32;
using corvane::graphkit::put_u32;

namespace {

// The reverb section as a writer lays it out.
struct Section {
  // Only four magic bytes are serialized; the fifth char holds the literal's terminator. The tests
  // treat "CVV1" as a stereo pair that needs two different channels, and "CVV2" as a one-channel
  // form that needs channel_a equal to channel_b.
  char magic[5] = "CVV1";
  std::int32_t channel_a = 0, channel_b = 1;
  double wet = 0.3, width = 0.7, feed = 1.1, lowcut = 0.95, highcut = 0.4;
  std::int32_t predelay = 37;
  struct Allpass {
    std::int32_t length;
    double coef;
  };
  // Each allpass is a ring of length samples. The model gives allpasses 0 and 1 to input a, and 2
  // and 3 to input b.
  Allpass allpasses[4] = {{13, 0.6}, {7, -0.5}, {17, 0.55}, {5, 0.45}};
  struct Line {
    std::int32_t length;
    double gain, damping;
  };
  Line lines[8] = {{29, 0.8, 0.2},  {31, 0.75, 0.1}, {37, 0.7, 0.3},   {41, 0.85, 0.0},
                   {43, 0.6, 0.25}, {47, 0.9, 0.15}, {53, 0.65, 0.05}, {59, 0.7, 0.4}};
};

// The serialized size is 4 + 2*4 + 5*8 + 4 + 4*(4+8) + 8*(4+16) = 264 bytes, the size the rules
// test asserts; the field order here must match the order in which load reads.
std::vector<std::uint8_t> encode(const Section& s) {
  std::vector<std::uint8_t> out;
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<std::uint8_t>(s.magic[i]));
  put_i32(out, s.channel_a);
  put_i32(out, s.channel_b);
  for (double v : {s.wet, s.width, s.feed, s.lowcut, s.highcut}) put_f64(out, v);
  put_i32(out, s.predelay);
  for (const auto& ap : s.allpasses) {
    put_i32(out, ap.length);
    put_f64(out, ap.coef);
  }
  for (const auto& ln : s.lines) {
    put_i32(out, ln.length);
    put_f64(out, ln.gain);
    put_f64(out, ln.damping);
  }
  return out;
}

// The defaults match the rules test: 48000 Hz and four outputs, so channels 0 to 3 are valid.
bool load(RoomReverb& rv, const std::vector<std::uint8_t>& bytes, std::int32_t rate = 48000,
          std::int32_t outputs = 4) {
  ByteReader r(bytes.data(), bytes.size());
  return rv.load(r, rate, outputs);
}

// Straightforward transcription of the network: full 8 x 8 matrix, modulo
// positions, no flushing (irrelevant for signals far above 1e-30).
struct ModelReverb {
  Section s;
  // One-pole states per input: hs smooths the input by highcut, ls smooths hs by lowcut, and their
  // difference is what enters the predelay.
  double hs[2] = {0, 0}, ls[2] = {0, 0};
  std::vector<double> pre[2];
  // Both predelay rings share one position, which step advances once per frame after both diffuse
  // calls.
  std::size_t pre_pos = 0;
  std::vector<double> ap[4];
  std::size_t ap_pos[4] = {0, 0, 0, 0};
  std::vector<double> line[8];
  std::size_t line_pos[8] = {};
  // One-pole lowpass state per line, applied to what each line reads back before that value is fed
  // into the matrix.
  double damp[8] = {};

  explicit ModelReverb(const Section& sec) : s(sec) {
    pre[0].assign(static_cast<std::size_t>(s.predelay), 0.0);
    pre[1] = pre[0];
    for (int i = 0; i < 4; ++i) ap[i].assign(static_cast<std::size_t>(s.allpasses[i].length), 0.0);
    for (int i = 0; i < 8; ++i) line[i].assign(static_cast<std::size_t>(s.lines[i].length), 0.0);
  }

  // Sylvester Hadamard sign, -1 when r and j share an odd number of set bits. For example, r=3,
  // j=5 gives 3&5=1, one bit, so -1; r=2, j=5 gives 0, so +1.
  static int hadamard(int r, int j) {
    return (std::popcount(static_cast<unsigned>(r & j)) & 1) ? -1 : 1;
  }

  double diffuse(int ch, double x) {
    hs[ch] = s.highcut * hs[ch] + (1 - s.highcut) * x;
    ls[ch] = s.lowcut * ls[ch] + (1 - s.lowcut) * hs[ch];
    double u = hs[ch] - ls[ch];
    // With predelay 0 the ring is empty and u passes straight through. Otherwise the value stored
    // predelay frames ago is swapped out, so with predelay 20 an input at frame 0 emerges at frame
    // 20.
    if (!pre[ch].empty()) {
      const double delayed = pre[ch][pre_pos];
      pre[ch][pre_pos] = u;
      u = delayed;
    }
    // Two allpasses in series per input. Each outputs buffer minus coef times input and stores
    // coef times output plus input, so its output is nonzero in the same frame the input arrives.
    for (int i = 2 * ch; i < 2 * ch + 2; ++i) {
      const double c = s.allpasses[i].coef;
      const double v = ap[i][ap_pos[i]] - c * u;
      ap[i][ap_pos[i]] = c * v + u;
      ap_pos[i] = (ap_pos[i] + 1) % ap[i].size();
      u = v;
    }
    return u;
  }

  void step(double& a, double& b) {
    const double K = 1.0 / std::sqrt(8.0);
    const double da = diffuse(0, a);
    const double db = diffuse(1, b);
    // The position is advanced here rather than inside diffuse, so both inputs read and write the
    // same slot.
    if (!pre[0].empty()) pre_pos = (pre_pos + 1) % pre[0].size();
    double oa = 0, ob = 0, g[8];
    // Every line is read before any line is written, so a sample written now comes back exactly
    // length frames later.
    for (int k = 0; k < 8; ++k) {
      const double y = line[k][line_pos[k]];
      // Output a uses Hadamard row 2 and output b uses row 3, both scaled by 1/sqrt(8).
      oa += hadamard(2, k) * y * K;
      ob += hadamard(3, k) * y * K;
      damp[k] = s.lines[k].damping * damp[k] + (1 - s.lines[k].damping) * y;
      g[k] = s.lines[k].gain * damp[k];
    }
    for (int r = 0; r < 8; ++r) {
      // Even rows receive the sum of the two diffused inputs and odd rows their difference, scaled
      // by feed, plus the Hadamard mix of the damped, gained line outputs.
      double acc = s.feed * (r % 2 == 0 ? da + db : da - db);
      for (int j = 0; j < 8; ++j) acc += hadamard(r, j) * g[j];
      line[r][line_pos[r]] = K * acc;
      line_pos[r] = (line_pos[r] + 1) % line[r].size();
    }
    // Mid/side mix: width scales only the side, so width 0 adds the same mid*wet to both inputs,
    // which the process test checks to 1e-15.
    const double mid = (oa + ob) / 2, side = (oa - ob) / 2 * s.width;
    a += (mid + side) * s.wet;
    b += (mid - side) * s.wet;
  }
};

}  // namespace

// The boundary pairs show the checked ranges. For example, predelay 2880 passes and 2881 fails at
// 48000, while 2646 passes and 2647 fails at 44100; both limits are 0.06 s of samples. Allpass
// lengths top out at 2400 and line lengths at 11520 at 48000.
TEST(RoomReverbLoad, SectionRules) {
  struct Case {
    const char* name;
    std::function<void(Section&)> edit;
    bool accepted;
    std::int32_t rate = 48000;
  };
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const Case cases[] = {
      {"valid stereo pair", [](Section&) {}, true},
      {"one channel on channel 2",
       [](Section& s) {
         std::memcpy(s.magic, "CVV2", 4);
         s.channel_a = s.channel_b = 2;
       },
       true},
      {"one channel with two channels", [](Section& s) { std::memcpy(s.magic, "CVV2", 4); }, false},
      {"stereo pair with equal channels", [](Section& s) { s.channel_b = 0; }, false},
      {"unknown magic", [](Section& s) { std::memcpy(s.magic, "CVV3", 4); }, false},
      {"channel_a at outputs", [](Section& s) { s.channel_a = 4; }, false},
      {"channel_b negative", [](Section& s) { s.channel_b = -1; }, false},
      {"width 0", [](Section& s) { s.width = 0.0; }, true},
      {"width 1", [](Section& s) { s.width = 1.0; }, true},
      {"width above 1", [](Section& s) { s.width = std::nextafter(1.0, 2.0); }, false},
      {"wet 0", [](Section& s) { s.wet = 0.0; }, false},
      {"wet 0.75", [](Section& s) { s.wet = 0.75; }, true},
      {"wet above 0.75", [](Section& s) { s.wet = std::nextafter(0.75, 1.0); }, false},
      {"wet NaN", [nan](Section& s) { s.wet = nan; }, false},
      {"feed 0", [](Section& s) { s.feed = 0.0; }, false},
      {"feed 2.5", [](Section& s) { s.feed = 2.5; }, true},
      {"lowcut 0", [](Section& s) { s.lowcut = 0.0; }, false},
      {"lowcut 1", [](Section& s) { s.lowcut = 1.0; }, false},
      {"highcut 1", [](Section& s) { s.highcut = 1.0; }, false},
      {"predelay 0", [](Section& s) { s.predelay = 0; }, true},
      {"predelay -1", [](Section& s) { s.predelay = -1; }, false},
      {"predelay 2880 at 48000", [](Section& s) { s.predelay = 2880; }, true},
      {"predelay 2881 at 48000", [](Section& s) { s.predelay = 2881; }, false},
      {"predelay 2646 at 44100", [](Section& s) { s.predelay = 2646; }, true, 44100},
      {"predelay 2647 at 44100", [](Section& s) { s.predelay = 2647; }, false, 44100},
      {"allpass 2400 at 48000", [](Section& s) { s.allpasses[3].length = 2400; }, true},
      {"allpass 2401 at 48000", [](Section& s) { s.allpasses[3].length = 2401; }, false},
      {"allpass length 0", [](Section& s) { s.allpasses[0].length = 0; }, false},
      {"allpass coef -1", [](Section& s) { s.allpasses[1].coef = -1.0; }, false},
      {"allpass coef infinite",
       [](Section& s) { s.allpasses[2].coef = std::numeric_limits<double>::infinity(); }, false},
      {"line 11520 at 48000", [](Section& s) { s.lines[7].length = 11520; }, true},
      {"line 11521 at 48000", [](Section& s) { s.lines[7].length = 11521; }, false},
      {"line length 0", [](Section& s) { s.lines[0].length = 0; }, false},
      {"line gain 0", [](Section& s) { s.lines[2].gain = 0.0; }, false},
      {"line gain 1", [](Section& s) { s.lines[2].gain = 1.0; }, false},
      {"line damping 0", [](Section& s) { s.lines[4].damping = 0.0; }, true},
      {"line damping 1", [](Section& s) { s.lines[4].damping = 1.0; }, false},
      {"line damping NaN", [nan](Section& s) { s.lines[5].damping = nan; }, false},
  };
  for (const Case& c : cases) {
    Section s;
    c.edit(s);
    const std::vector<std::uint8_t> bytes = encode(s);
    // The edits change values only, never the field count, so every case encodes to the same 264
    // bytes.
    ASSERT_EQ(bytes.size(), 264u);
    RoomReverb rv;
    ByteReader r(bytes.data(), bytes.size());
    const bool ok = rv.load(r, c.rate, 4);
    EXPECT_EQ(ok, c.accepted) << c.name;
    // An accepted section must also set enabled and consume exactly the 264 bytes, leaving nothing
    // unread.
    if (ok) {
      EXPECT_EQ(rv.enabled, 1) << c.name;
      EXPECT_EQ(r.bytes_left, 0u) << c.name;
    }
  }
}

// The cuts fall inside the magic (3), one byte short of the predelay field that ends at byte 56
// (55), inside the last allpass record (100), and one byte before the end. None may load or set
// enabled.
TEST(RoomReverbLoad, ShortSectionRejected) {
  std::vector<std::uint8_t> bytes = encode(Section{});
  for (std::size_t keep :
       {std::size_t{0}, std::size_t{3}, std::size_t{55}, std::size_t{100}, bytes.size() - 1}) {
    std::vector<std::uint8_t> part(bytes.begin(),
                                   bytes.begin() + static_cast<std::ptrdiff_t>(keep));
    RoomReverb rv;
    EXPECT_FALSE(load(rv, part)) << keep;
    EXPECT_EQ(rv.enabled, 0) << keep;
  }
}

// A one-channel section on channel 3 still fills both channel fields with 3 and sets mono. Buffers
// are sized from the section's lengths and start at zero.
TEST(RoomReverbLoad, StoresParametersAndSizesZeroedBuffers) {
  Section s;
  std::memcpy(s.magic, "CVV2", 4);
  s.channel_a = s.channel_b = 3;
  RoomReverb rv;
  ASSERT_TRUE(load(rv, encode(s)));
  EXPECT_EQ(rv.mono, 1);
  EXPECT_EQ(rv.channel_a, 3);
  EXPECT_EQ(rv.channel_b, 3);
  EXPECT_EQ(rv.wet, s.wet);
  EXPECT_EQ(rv.width, s.width);
  EXPECT_EQ(rv.feed, s.feed);
  EXPECT_EQ(rv.lowcut_coef, s.lowcut);
  EXPECT_EQ(rv.highcut_coef, s.highcut);
  EXPECT_EQ(rv.predelay_a, std::vector<double>(37, 0.0));
  EXPECT_EQ(rv.predelay_b, std::vector<double>(37, 0.0));
  for (int i = 0; i < 4; ++i) {
    EXPECT_EQ(rv.allpasses[i].buffer,
              std::vector<double>(static_cast<std::size_t>(s.allpasses[i].length), 0.0));
    EXPECT_EQ(rv.allpasses[i].allpass_coef, s.allpasses[i].coef);
  }
  for (int i = 0; i < 8; ++i) {
    EXPECT_EQ(rv.lines[i].buffer,
              std::vector<double>(static_cast<std::size_t>(s.lines[i].length), 0.0));
    EXPECT_EQ(rv.lines[i].line_gain, s.lines[i].gain);
    EXPECT_EQ(rv.lines[i].line_damping, s.lines[i].damping);
  }
}

// Random input in [-1, 1), with input b zeroed on every third frame, runs through the reverb and
// the model for 4000 frames. The largest difference must stay below 1e-12 in three cases: a
// predelay with partial width, no predelay at full width, and width 0.
TEST(RoomReverbProcess, MatchesIndependentModel) {
  struct Case {
    const char* name;
    std::int32_t predelay;
    double width;
  };
  const Case cases[] = {
      {"predelay, width 0.7", 37, 0.7}, {"no predelay, width 1", 0, 1.0}, {"width 0", 11, 0.0}};
  for (const Case& c : cases) {
    Section s;
    s.predelay = c.predelay;
    s.width = c.width;
    RoomReverb rv;
    ASSERT_TRUE(load(rv, encode(s)));
    ModelReverb model(s);
    std::mt19937 rng(7);
    std::uniform_real_distribution<double> dist(-1.0, 1.0);
    double worst = 0.0;
    for (int n = 0; n < 4000; ++n) {
      const double in_a = dist(rng), in_b = n % 3 == 0 ? 0.0 : dist(rng);
      double a = in_a, b = in_b, ma = in_a, mb = in_b;
      rv.process(a, b);
      model.step(ma, mb);
      worst = std::fmax(worst, std::fmax(std::fabs(a - ma), std::fabs(b - mb)));
      if (c.width == 0.0) {
        ASSERT_NEAR(a - in_a, b - in_b, 1e-15) << "width 0 adds one signal to both, frame " << n;
      }
    }
    EXPECT_LT(worst, 1e-12) << c.name;
    // With no predelay, the shared position is expected never to move from 0.
    if (c.predelay == 0) {
      EXPECT_EQ(rv.predelay_pos, 0u);
    }
  }
}

// A unit impulse on input a crosses the 20-sample predelay and then the shortest line (23, at
// index 5) before reaching the output. Frames 0 to 42 must add exactly nothing, and frame 43 must
// change both outputs.
TEST(RoomReverbProcess, ImpulseArrivesAfterPredelayPlusShortestLine) {
  Section s;
  s.predelay = 20;
  s.lines[5].length = 23;  // shortest line, not the first
  RoomReverb rv;
  ASSERT_TRUE(load(rv, encode(s)));
  const int first = 20 + 23;
  for (int n = 0; n <= first; ++n) {
    double a = n == 0 ? 1.0 : 0.0, b = 0.0;
    rv.process(a, b);
    // Frame 0 carries the dry 1.0 itself, so only the amount added on top of it is tested.
    const double added_a = n == 0 ? a - 1.0 : a;
    if (n < first) {
      ASSERT_EQ(added_a, 0.0) << n;
      ASSERT_EQ(b, 0.0) << n;
    } else {
      EXPECT_NE(added_a, 0.0);
      EXPECT_NE(b, 0.0);
    }
  }
}

// With five outputs, only channel 2 may change. Its expected value is the average of the model's
// two outputs when the same sample feeds both model inputs.
TEST(RoomReverbProcess, OneChannelFormTouchesOnlyItsChannel) {
  Section s;
  std::memcpy(s.magic, "CVV2", 4);
  s.channel_a = s.channel_b = 2;
  RoomReverb rv;
  ASSERT_TRUE(load(rv, encode(s), 48000, 5));
  ModelReverb model(s);
  std::mt19937 rng(3);
  std::uniform_real_distribution<double> dist(-1.0, 1.0);
  double worst = 0.0;
  for (int n = 0; n < 3000; ++n) {
    double w[5], before[5];
    for (int o = 0; o < 5; ++o) before[o] = w[o] = dist(rng);
    rv.process_channels(w);
    double ma = before[2], mb = before[2];
    model.step(ma, mb);
    for (int o = 0; o < 5; ++o) {
      if (o != 2) {
        ASSERT_EQ(w[o], before[o]) << "channel " << o << " frame " << n;
      }
    }
    worst = std::fmax(worst, std::fabs(w[2] - (ma + mb) * 0.5));
  }
  EXPECT_LT(worst, 1e-12);
}

// channel_a is 3 and channel_b is 1, so input a comes from the higher channel. w[3] must follow
// the model's a and w[1] its b, while channels 0 and 2 stay exactly as written.
TEST(RoomReverbProcess, StereoChannelsInPlace) {
  Section s;
  s.channel_a = 3;
  s.channel_b = 1;
  RoomReverb rv;
  ASSERT_TRUE(load(rv, encode(s)));
  ModelReverb model(s);
  for (int n = 0; n < 500; ++n) {
    double w[4] = {0.25, std::sin(n * 0.1), -0.5, std::cos(n * 0.07)};
    double ma = w[3], mb = w[1];
    rv.process_channels(w);
    model.step(ma, mb);
    ASSERT_EQ(w[0], 0.25);
    ASSERT_EQ(w[2], -0.5);
    ASSERT_NEAR(w[3], ma, 1e-12);
    ASSERT_NEAR(w[1], mb, 1e-12);
  }
}

// Line gains of 0.5 shorten the decay. After a burst, with a driven for 64 frames and b for 32,
// every fifth frame checks that no filter state or buffer holds a nonzero value below 1e-30 in
// magnitude. The loop then waits for all state to become exactly zero, after which one more silent
// frame must output exact zeros.
TEST(RoomReverbProcess, SilenceDecaysToExactZeroWithoutTinyValues) {
  Section s;
  s.predelay = 5;
  for (auto& ln : s.lines) ln.gain = 0.5;
  RoomReverb rv;
  ASSERT_TRUE(load(rv, encode(s)));
  const auto tiny = [](double v) { return v != 0.0 && std::fabs(v) < 1e-30; };
  const auto all_zero = [&] {
    bool zero = rv.highcut_state_a == 0 && rv.highcut_state_b == 0 && rv.lowcut_state_a == 0 &&
                rv.lowcut_state_b == 0;
    for (double v : rv.predelay_a) zero = zero && v == 0.0;
    for (double v : rv.predelay_b) zero = zero && v == 0.0;
    for (const auto& ap : rv.allpasses)
      for (double v : ap.buffer) zero = zero && v == 0.0;
    for (const auto& ln : rv.lines) {
      zero = zero && ln.state == 0.0;
      for (double v : ln.buffer) zero = zero && v == 0.0;
    }
    return zero;
  };
  int zero_at = -1;
  for (int n = 0; n < 200000 && zero_at < 0; ++n) {
    double a = n < 64 ? 0.9 : 0.0, b = n < 32 ? -0.7 : 0.0;
    rv.process(a, b);
    if (n % 5 == 0) {
      ASSERT_FALSE(tiny(rv.highcut_state_a) || tiny(rv.lowcut_state_a) ||
                   tiny(rv.highcut_state_b) || tiny(rv.lowcut_state_b))
          << n;
      for (const auto& ap : rv.allpasses)
        for (double v : ap.buffer) ASSERT_FALSE(tiny(v)) << n;
      for (const auto& ln : rv.lines) {
        ASSERT_FALSE(tiny(ln.state)) << n;
        for (double v : ln.buffer) ASSERT_FALSE(tiny(v)) << n;
      }
    }
    // Only after frame 64, once both inputs have fallen silent, can all-zero state mean the tail
    // has ended.
    if (n > 64 && all_zero()) zero_at = n;
  }
  ASSERT_GT(zero_at, 0) << "reverb never decayed to exact zero";
  double a = 0.0, b = 0.0;
  rv.process(a, b);
  EXPECT_EQ(a, 0.0);
  EXPECT_EQ(b, 0.0);
}

// A default-constructed reverb that was never loaded must leave samples unchanged through both
// process and process_channels.
TEST(RoomReverbProcess, DisabledReverbLeavesSamples) {
  RoomReverb rv;
  double w[2] = {0.5, -0.25};
  rv.process_channels(w);
  double a = 0.5, b = -0.25;
  rv.process(a, b);
  EXPECT_EQ(w[0], 0.5);
  EXPECT_EQ(w[1], -0.25);
  EXPECT_EQ(a, 0.5);
  EXPECT_EQ(b, -0.25);
}
