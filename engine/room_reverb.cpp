/*
 * Parses and checks a reverb section from a byte stream, then sizes its delay buffers to zeros.
 * The per-frame work lives in the inlined steps of room_reverb_process.h, which process and
 * process_channels call out of line. Those steps do nothing until a load has set enabled.
 */
#include "engine/room_reverb.h"
#include "engine/room_reverb_process.h"

#include <cmath>

#include "engine/biquad.h"

namespace corvane {

namespace {

constexpr std::uint32_t kStereoMagic = ByteReader::tag("CVV1");
constexpr std::uint32_t kMonoMagic = ByteReader::tag("CVV2");

// Length bounds scale with the rate and are compared in double.
bool within(std::int32_t length, std::int32_t lowest, double fraction, std::int32_t sample_rate) {
  // Example: at 48000 Hz with fraction 0.06 the upper bound is 2880.0, so a length of 2880 passes
  // and 2881 fails.
  return length >= lowest &&
         static_cast<double>(length) <= fraction * static_cast<double>(sample_rate);
}

}  // namespace

bool RoomReverb::load(ByteReader& r, std::int32_t sample_rate, std::int32_t outputs) {
  const std::uint32_t magic = r.read_u32();
  const std::int32_t a = r.read_i32();
  const std::int32_t b = r.read_i32();
  const double wet_in = r.read_f64();
  const double width_in = r.read_f64();
  const double feed_in = r.read_f64();
  const double lowcut_in = r.read_f64();
  const double highcut_in = r.read_f64();
  const std::int32_t predelay = r.read_i32();

  // All header fields are read before this single ok check, so a short reader is caught here
  // whichever field ran out.
  if (!r.ok) return false;
  if (magic != kStereoMagic && magic != kMonoMagic) return false;
  const bool one_channel = magic == kMonoMagic;
  if (a < 0 || a >= outputs || b < 0 || b >= outputs) return false;
  // The mono form names one channel twice; the stereo form needs two distinct channels.
  if (one_channel ? a != b : a == b) return false;
  if (!(wet_in > 0.0 && wet_in <= 0.75)) return false;
  if (!(width_in >= 0.0 && width_in <= 1.0)) return false;
  if (!(feed_in > 0.0 && feed_in <= 2.5)) return false;
  if (!(lowcut_in > 0.0 && lowcut_in < 1.0)) return false;
  if (!(highcut_in > 0.0 && highcut_in < 1.0)) return false;
  if (!within(predelay, 0, 0.06, sample_rate)) return false;

  mono = one_channel ? 1 : 0;
  channel_a = a;
  channel_b = b;
  wet = wet_in;
  width = width_in;
  feed = feed_in;
  lowcut_coef = lowcut_in;
  highcut_coef = highcut_in;
  // A zero predelay leaves both vectors empty, which the frame step takes as no predelay.
  predelay_a.assign(static_cast<std::size_t>(predelay), 0.0);
  predelay_b.assign(static_cast<std::size_t>(predelay), 0.0);
  predelay_pos = 0;

  // Four allpass records follow the header, each a length and a coefficient; a coefficient
  // magnitude below 1 keeps each allpass stable.
  for (ReverbAllpass& ap : allpasses) {
    const std::int32_t length = r.read_i32();
    const double coef = r.read_f64();
    if (!r.ok || !within(length, 1, 0.05, sample_rate) || !(std::fabs(coef) < 1.0)) return false;
    ap.buffer.assign(static_cast<std::size_t>(length), 0.0);
    ap.pos = 0;
    ap.allpass_coef = coef;
  }
  // Then eight line records follow, each a length, a feedback gain in (0, 1) and a damping in [0,
  // 1).
  for (ReverbLine& line : lines) {
    const std::int32_t length = r.read_i32();
    const double gain = r.read_f64();
    const double damping = r.read_f64();
    if (!r.ok || !within(length, 1, 0.24, sample_rate) || !(gain > 0.0 && gain < 1.0) ||
        !(damping >= 0.0 && damping < 1.0)) {
      return false;
    }
    line.buffer.assign(static_cast<std::size_t>(length), 0.0);
    line.pos = 0;
    line.line_gain = gain;
    line.line_damping = damping;
    line.state = 0.0;
  }
  enabled = r.ok;
  return enabled != 0;
}

void RoomReverb::process(double& a, double& b) noexcept { reverb_process(*this, a, b); }

void RoomReverb::process_channels(double* w) noexcept { reverb_process_channels(*this, w); }

}  // namespace corvane
