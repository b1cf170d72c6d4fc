#pragma once
// Writer of graph descriptions: a plain description of every field,
// serialised to the exact byte layout (little-endian, no padding), including
// every optional section. Counts and magics can be overridden to write
// malformed descriptions.
#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace corvane::graphkit {

struct Coefs {  // b0 b1 b2 a1 a2; the default is the identity section
  double b0 = 1.0, b1 = 0.0, b2 = 0.0, a1 = 0.0, a2 = 0.0;
};

struct BiquadRecord {
  std::uint32_t side = 0;  // 0 input side, 1 output side
  std::int32_t channel = 0;
  Coefs coefs;
};

struct FirRecord {
  std::int32_t output = 0;
  std::int32_t input = 0;
  std::vector<double> taps{1.0};
  std::optional<std::uint32_t> taps_count;  // written instead of taps.size()
};

struct CrossfeedRecord {
  std::int32_t source = 0;
  std::int32_t target = 1;
  Coefs cross1, cross2, direct1, direct2;
};

struct OutputSection {
  bool kernels = false;                             // "CVS2" when true, else "CVS1"
  std::optional<std::string> magic;                 // overrides the magic (4 characters)
  std::vector<double> output_gain;                  // per output; missing entries are 1.0
  std::int32_t kernel_half = 32;                    // CVS2 only
  std::vector<std::array<double, 65>> kernel_taps;  // CVS2, per output; missing: unit tap 32
  std::vector<CrossfeedRecord> pairs;
  std::optional<std::uint32_t> pair_count;  // written instead of pairs.size()
};

struct ReverbSection {
  bool mono = false;  // "CVV2" when true, else "CVV1"
  std::int32_t channel_a = 0;
  std::int32_t channel_b = 1;
  double wet = 0.25, width = 1.0, feed = 1.0, lowcut_coef = 0.99, highcut_coef = 0.3;
  std::int32_t predelay = 480;
  struct Allpass {
    std::int32_t length;
    double coef;
  };
  struct Line {
    std::int32_t length;
    double gain;
    double damping;
  };
  std::array<Allpass, 4> allpasses{{{113, 0.6}, {337, 0.6}, {127, 0.6}, {353, 0.6}}};
  std::array<Line, 8> lines{{{1361, 0.8, 0.3},
                             {1493, 0.8, 0.3},
                             {1627, 0.8, 0.3},
                             {1777, 0.8, 0.3},
                             {1901, 0.8, 0.3},
                             {2053, 0.8, 0.3},
                             {2203, 0.8, 0.3},
                             {2351, 0.8, 0.3}}};
};

struct LevelMatchSection {
  std::optional<std::string> magic;  // overrides "CVL1"
  std::uint32_t lm_flags = 1;
  double target = 1.0, ratio = 1.0, processed_gain = 1.0, reference_gain = 1.0;
  double max_gain = 1.0;  // written when lm_flags bit 6 is set
  Coefs stage1, stage2;
  std::vector<double> channel_weight;  // per output; missing entries are 1.0
  double reserved = 0.5;               // written when lm_flags bit 5 is set
};

struct GraphDescription {
  std::string magic = "CVG1";
  std::int32_t sample_rate = 48000;
  std::int32_t inputs = 2;
  std::int32_t outputs = 2;
  std::int32_t level_mode = 0;
  double input_gain = 1.0;
  double level_lift_db = 3.0;
  double level_offset_db = 0.0;
  std::int32_t alignment_delay = 0;
  std::uint32_t flags = 0;                  // bits 3..5 are added for the sections present
  std::vector<std::int32_t> output_delay;   // per output; missing entries are 0
  std::vector<std::vector<double>> matrix;  // [output][input]; missing entries are 0
  std::vector<BiquadRecord> biquads;
  std::vector<FirRecord> firs;
  std::optional<OutputSection> output_section;
  std::optional<ReverbSection> reverb;
  std::optional<LevelMatchSection> level_match;
  std::optional<std::int32_t> fir_count;     // written instead of firs.size()
  std::optional<std::int32_t> biquad_count;  // written instead of biquads.size()

  // `inputs` x `outputs` with the identity matrix (1.0 where output equals
  // input) and one single-tap unit FIR per output, from input o mod inputs.
  static GraphDescription simple(std::int32_t inputs, std::int32_t outputs);
};

// Little-endian field writers of the layout, appending to `out`.
void put_u32(std::vector<std::uint8_t>& out, std::uint32_t v);
void put_i32(std::vector<std::uint8_t>& out, std::int32_t v);
void put_f64(std::vector<std::uint8_t>& out, double v);

// The bytes of the description. Every result is checked against
// expected_size(); a mismatch throws std::logic_error.
std::vector<std::uint8_t> serialize(const GraphDescription& d);

// Size of the description from its counts:
// 60 + outputs (4 + 8 inputs) + 48 biquads + sum (12 + 8 taps) + sections.
std::uint64_t expected_size(const GraphDescription& d);

}  // namespace corvane::graphkit
