#include "engine/room_reverb.h"

#include <cmath>

#include "engine/biquad.h"

namespace corvane {

namespace {

constexpr std::uint32_t kStereoMagic = ByteReader::tag("CVV1");
constexpr std::uint32_t kMonoMagic = ByteReader::tag("CVV2");

// Length bounds scale with the rate and are compared in double.
bool within(std::int32_t length, std::int32_t lowest, double fraction, std::int32_t sample_rate) {
  return length >= lowest &&
         static_cast<double>(length) <= fraction * static_cast<double>(sample_rate);
}

inline double allpass_step(ReverbAllpass& ap, double u) {
  double& cell = ap.buffer[ap.pos];
  const double v = cell - ap.allpass_coef * u;
  cell = flush_tiny(ap.allpass_coef * v + u);
  if (++ap.pos == ap.buffer.size()) ap.pos = 0;
  return v;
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

  if (!r.ok) return false;
  if (magic != kStereoMagic && magic != kMonoMagic) return false;
  const bool one_channel = magic == kMonoMagic;
  if (a < 0 || a >= outputs || b < 0 || b >= outputs) return false;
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
  predelay_a.assign(static_cast<std::size_t>(predelay), 0.0);
  predelay_b.assign(static_cast<std::size_t>(predelay), 0.0);
  predelay_pos = 0;

  for (ReverbAllpass& ap : allpasses) {
    const std::int32_t length = r.read_i32();
    const double coef = r.read_f64();
    if (!r.ok || !within(length, 1, 0.05, sample_rate) || !(std::fabs(coef) < 1.0)) return false;
    ap.buffer.assign(static_cast<std::size_t>(length), 0.0);
    ap.pos = 0;
    ap.allpass_coef = coef;
  }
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

void RoomReverb::process(double& a, double& b) noexcept {
  if (!enabled) return;

  // Band filters: high cut then low cut; the band is their difference.
  highcut_state_a = highcut_coef * highcut_state_a + (1.0 - highcut_coef) * a;
  lowcut_state_a = lowcut_coef * lowcut_state_a + (1.0 - lowcut_coef) * highcut_state_a;
  double ua = highcut_state_a - lowcut_state_a;
  highcut_state_a = flush_tiny(highcut_state_a);
  lowcut_state_a = flush_tiny(lowcut_state_a);

  highcut_state_b = highcut_coef * highcut_state_b + (1.0 - highcut_coef) * b;
  lowcut_state_b = lowcut_coef * lowcut_state_b + (1.0 - lowcut_coef) * highcut_state_b;
  double ub = highcut_state_b - lowcut_state_b;
  highcut_state_b = flush_tiny(highcut_state_b);
  lowcut_state_b = flush_tiny(lowcut_state_b);

  const bool has_predelay = !predelay_a.empty();
  if (has_predelay) {
    const double ta = predelay_a[predelay_pos];
    predelay_a[predelay_pos] = ua;
    ua = ta;
  }
  ua = allpass_step(allpasses[0], ua);
  const double da = allpass_step(allpasses[1], ua);

  if (has_predelay) {
    const double tb = predelay_b[predelay_pos];
    predelay_b[predelay_pos] = ub;
    ub = tb;
  }
  ub = allpass_step(allpasses[2], ub);
  const double db = allpass_step(allpasses[3], ub);

  if (has_predelay && ++predelay_pos == predelay_a.size()) predelay_pos = 0;

  // Taps (Hadamard rows 2 and 3) and damping.
  double g[8];
  double oa = 0.0, ob = 0.0;
  for (int k = 0; k < 8; ++k) {
    ReverbLine& line = lines[static_cast<std::size_t>(k)];
    const double y = line.buffer[line.pos];
    const double t = y * K;
    // sa = + + - - + + - -, sb = + - - + + - - +
    if ((k & 2) == 0)
      oa += t;
    else
      oa -= t;
    if (((k ^ (k >> 1)) & 1) == 0)
      ob += t;
    else
      ob -= t;
    line.state = flush_tiny(line.line_damping * line.state + (1.0 - line.line_damping) * y);
    g[k] = line.line_gain * line.state;
  }

  // Feedback through the Sylvester Hadamard matrix as a butterfly.
  const double p0 = g[0] + g[1], m0 = g[0] - g[1];
  const double p1 = g[2] + g[3], m1 = g[2] - g[3];
  const double p2 = g[4] + g[5], m2 = g[4] - g[5];
  const double p3 = g[6] + g[7], m3 = g[6] - g[7];
  const double q0 = p0 + p1, q1 = m0 + m1, q2 = p0 - p1, q3 = m0 - m1;
  const double q4 = p2 + p3, q5 = m2 + m3, q6 = p2 - p3, q7 = m2 - m3;
  const double h[8] = {q0 + q4, q1 + q5, q2 + q6, q3 + q7, q0 - q4, q1 - q5, q2 - q6, q3 - q7};
  const double fs = feed * (da + db);
  const double fd = feed * (da - db);
  for (int r = 0; r < 8; ++r) {
    ReverbLine& line = lines[static_cast<std::size_t>(r)];
    line.buffer[line.pos] = flush_tiny(K * (((r & 1) == 0 ? fs : fd) + h[r]));
    if (++line.pos == line.buffer.size()) line.pos = 0;
  }

  const double mid = (oa + ob) * 0.5;
  const double side = (oa - ob) * 0.5 * width;
  a += (mid + side) * wet;
  b += (mid - side) * wet;
}

void RoomReverb::process_channels(double* w) noexcept {
  if (!enabled) return;
  if (mono) {
    double a = w[channel_a];
    double b = a;
    process(a, b);
    w[channel_a] = (a + b) * 0.5;
  } else {
    process(w[channel_a], w[channel_b]);
  }
}

}  // namespace corvane
