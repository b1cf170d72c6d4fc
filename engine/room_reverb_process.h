#pragma once
// The reverb's frame step, always inlined, so that the frame processor
// compiles it into each of its instruction-set variants; RoomReverb::process
// and process_channels are these steps out of line.
#include <cmath>

#include "engine/biquad.h"
#include "engine/room_reverb.h"

namespace corvane {

namespace reverb_detail {

inline __attribute__((always_inline)) double allpass_step(ReverbAllpass& ap, double u) {
  double& cell = ap.buffer[ap.pos];
  const double v = cell - ap.allpass_coef * u;
  cell = flush_tiny(ap.allpass_coef * v + u);
  if (++ap.pos == ap.buffer.size()) ap.pos = 0;
  return v;
}

}  // namespace reverb_detail

inline __attribute__((always_inline)) void reverb_process(RoomReverb& rv, double& a,
                                                          double& b) noexcept {
  if (!rv.enabled) return;

  // Band filters: high cut then low cut; the band is their difference.
  rv.highcut_state_a = rv.highcut_coef * rv.highcut_state_a + (1.0 - rv.highcut_coef) * a;
  rv.lowcut_state_a =
      rv.lowcut_coef * rv.lowcut_state_a + (1.0 - rv.lowcut_coef) * rv.highcut_state_a;
  double ua = rv.highcut_state_a - rv.lowcut_state_a;
  rv.highcut_state_a = flush_tiny(rv.highcut_state_a);
  rv.lowcut_state_a = flush_tiny(rv.lowcut_state_a);

  rv.highcut_state_b = rv.highcut_coef * rv.highcut_state_b + (1.0 - rv.highcut_coef) * b;
  rv.lowcut_state_b =
      rv.lowcut_coef * rv.lowcut_state_b + (1.0 - rv.lowcut_coef) * rv.highcut_state_b;
  double ub = rv.highcut_state_b - rv.lowcut_state_b;
  rv.highcut_state_b = flush_tiny(rv.highcut_state_b);
  rv.lowcut_state_b = flush_tiny(rv.lowcut_state_b);

  const bool has_predelay = !rv.predelay_a.empty();
  if (has_predelay) {
    const double ta = rv.predelay_a[rv.predelay_pos];
    rv.predelay_a[rv.predelay_pos] = ua;
    ua = ta;
  }
  ua = reverb_detail::allpass_step(rv.allpasses[0], ua);
  const double da = reverb_detail::allpass_step(rv.allpasses[1], ua);

  if (has_predelay) {
    const double tb = rv.predelay_b[rv.predelay_pos];
    rv.predelay_b[rv.predelay_pos] = ub;
    ub = tb;
  }
  ub = reverb_detail::allpass_step(rv.allpasses[2], ub);
  const double db = reverb_detail::allpass_step(rv.allpasses[3], ub);

  if (has_predelay && ++rv.predelay_pos == rv.predelay_a.size()) rv.predelay_pos = 0;

  // Taps (Hadamard rows 2 and 3) and damping.
  double g[8];
  double oa = 0.0, ob = 0.0;
  for (int k = 0; k < 8; ++k) {
    ReverbLine& line = rv.lines[static_cast<std::size_t>(k)];
    const double y = line.buffer[line.pos];
    const double t = y * RoomReverb::K;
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
  const double fs = rv.feed * (da + db);
  const double fd = rv.feed * (da - db);
  for (int r = 0; r < 8; ++r) {
    ReverbLine& line = rv.lines[static_cast<std::size_t>(r)];
    line.buffer[line.pos] = flush_tiny(RoomReverb::K * (((r & 1) == 0 ? fs : fd) + h[r]));
    if (++line.pos == line.buffer.size()) line.pos = 0;
  }

  const double mid = (oa + ob) * 0.5;
  const double side = (oa - ob) * 0.5 * rv.width;
  a += (mid + side) * rv.wet;
  b += (mid - side) * rv.wet;
}

// The frame processor's reverb step on the processed values of its channels
// a and b (one value in the one-channel form, where a and b name the same
// value): the one-channel form feeds a as both inputs and keeps the mean.
inline __attribute__((always_inline)) void reverb_frame(RoomReverb& rv, double& a,
                                                        double& b) noexcept {
  if (rv.mono) {
    double left = a;
    double right = a;
    reverb_process(rv, left, right);
    a = (left + right) * 0.5;
  } else {
    reverb_process(rv, a, b);
  }
}

inline __attribute__((always_inline)) void reverb_process_channels(RoomReverb& rv,
                                                                   double* w) noexcept {
  if (!rv.enabled) return;
  reverb_frame(rv, w[rv.channel_a], w[rv.channel_b]);
}

}  // namespace corvane
