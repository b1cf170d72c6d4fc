#pragma once
// Artificial room: band-limited, predelayed and diffused input into an
// eight-line feedback delay network mixed by an 8 x 8 Hadamard matrix. Two
// decorrelated taps are added back onto two outputs (or one, "CVV2").
#include <array>
#include <cstdint>
#include <vector>

#include "engine/byte_reader.h"

namespace corvane {

struct ReverbAllpass {
  std::vector<double> buffer;  // allpass_length samples
  std::uint64_t pos = 0;
  double allpass_coef = 0.0;
};

struct ReverbLine {
  std::vector<double> buffer;  // line_length samples; delays by that many frames
  std::uint64_t pos = 0;
  double line_gain = 0.0;
  double line_damping = 0.0;
  double state = 0.0;  // damping one-pole
};

struct RoomReverb {
  static constexpr double K = 0.3535533905932738;  // 1 / sqrt(8)

  std::uint8_t enabled = 0;  // a reverb section was loaded
  std::uint8_t mono = 0;     // one-channel form ("CVV2")
  std::int32_t channel_a = 0;
  std::int32_t channel_b = 1;  // equals channel_a in the one-channel form
  double wet = 0.0;
  double width = 1.0;
  double feed = 1.0;
  double lowcut_coef = 0.0;   // second one-pole smoother
  double highcut_coef = 0.0;  // first one-pole smoother
  double highcut_state_a = 0.0, highcut_state_b = 0.0;
  double lowcut_state_a = 0.0, lowcut_state_b = 0.0;
  std::array<ReverbAllpass, 4> allpasses;  // 0, 1 on input a; 2, 3 on input b
  std::array<ReverbLine, 8> lines;
  std::vector<double> predelay_a, predelay_b;  // `predelay` samples each, empty for 0
  std::uint64_t predelay_pos = 0;              // shared by both predelay lines

  // Reads the reverb section at the reader's cursor (its magic first), checks
  // every rule and sizes all buffers to zeros. Returns false at the first
  // violation, or when the reader ran short or met a non-finite double; on
  // success `enabled` is 1. Allocation failure propagates as std::bad_alloc.
  bool load(ByteReader& r, std::int32_t sample_rate, std::int32_t outputs);

  // One frame; a and b are changed in place. Does nothing unless enabled.
  void process(double& a, double& b) noexcept;

  // The frame processor's reverb step on the processed values w (indexed by
  // output): the one-channel form feeds w[channel_a] as both inputs and keeps
  // the mean; the stereo form processes w[channel_a], w[channel_b] in place.
  void process_channels(double* w) noexcept;

  // Graph hand-over; defined with the hand-over operations, not in room_reverb.cpp.
  bool compatible(const RoomReverb& old) const;
  void inherit(const RoomReverb& old, double ratio);
};

}  // namespace corvane
