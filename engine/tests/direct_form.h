#pragma once
// The reference biquad of the engine's tests, written from the difference equation:
// y[n] = b0 x[n] + b1 x[n-1] + b2 x[n-2] - a1 y[n-1] - a2 y[n-2] (direct form I), over any
// coefficient record with the members b0, b1, b2, a1 and a2.

namespace corvane::fixture {

template <class Coefs>
struct DirectForm {
  Coefs c;
  double x1 = 0, x2 = 0, y1 = 0, y2 = 0;
  double step(double x) {
    const double y = c.b0 * x + c.b1 * x1 + c.b2 * x2 - c.a1 * y1 - c.a2 * y2;
    x2 = x1;
    x1 = x;
    y2 = y1;
    y1 = y;
    return y;
  }
};

}  // namespace corvane::fixture
