// Radix-2 complex FFT of size 512 behind the real transforms.
#include "fft512.h"

#include <array>
#include <cmath>
#include <numbers>

namespace corvane::listener_space {
namespace {

using Complex = std::complex<double>;

// Only 256 twiddles are stored, because every stage reads index j * step, which stays below 256.
// The reversal uses 9 bits because 512 = 2^9.
struct Tables {
  std::array<Complex, kFftSize / 2> twiddle;  // e^(-2 pi i k / 512)
  std::array<int, kFftSize> reversed;         // bit-reversed index
  Tables() {
    for (int k = 0; k < kFftSize / 2; ++k) {
      const double angle = 2.0 * std::numbers::pi * k / kFftSize;
      twiddle[k] = Complex(std::cos(angle), -std::sin(angle));
    }
    for (int i = 0; i < kFftSize; ++i) {
      int r = 0;
      // Mirrors the low 9 bits. For example, i = 1 gives 256 and i = 3 gives 384.
      for (int b = 0; b < 9; ++b) r |= ((i >> b) & 1) << (8 - b);
      reversed[i] = r;
    }
  }
};

// Built once, on first use, as a function-local static.
const Tables& tables() {
  static const Tables t;
  return t;
}

// In-place forward transform (inverse = conjugate twiddles, no scaling).
void transform(std::array<Complex, kFftSize>& a, bool inverse) {
  const Tables& t = tables();
  for (int i = 0; i < kFftSize; ++i) {
    const int r = t.reversed[i];
    // Swapping only when i < r exchanges each pair once; a second swap would undo the first.
    if (i < r) std::swap(a[i], a[r]);
  }
  for (int len = 2; len <= kFftSize; len <<= 1) {
    const int half = len / 2;
    // step = 512 / len makes twiddle[j * step] equal e^(-2 pi i j / len). At len = 2, step is 256
    // and only twiddle[0] = 1 is used.
    const int step = kFftSize / len;
    for (int start = 0; start < kFftSize; start += len) {
      for (int j = 0; j < half; ++j) {
        Complex w = t.twiddle[j * step];
        if (inverse) w = std::conj(w);
        const Complex u = a[start + j];
        const Complex v = a[start + j + half] * w;
        a[start + j] = u + v;
        a[start + j + half] = u - v;
      }
    }
  }
}

}  // namespace

void rfft512(const double* x, Complex* spectrum) {
  std::array<Complex, kFftSize> a;
  for (int n = 0; n < kFftSize; ++n) a[n] = Complex(x[n], 0.0);
  transform(a, false);
  for (int k = 0; k < kFftBins; ++k) spectrum[k] = a[k];
  // A real input has real DC and Nyquist bins, so rounding residue in their imaginary parts is
  // cleared.
  spectrum[0].imag(0.0);
  spectrum[kFftSize / 2].imag(0.0);
}

void irfft512(const Complex* spectrum, double* x) {
  std::array<Complex, kFftSize> a;
  a[0] = Complex(spectrum[0].real(), 0.0);
  a[kFftSize / 2] = Complex(spectrum[kFftSize / 2].real(), 0.0);
  for (int k = 1; k < kFftSize / 2; ++k) {
    a[k] = spectrum[k];
    a[kFftSize - k] = std::conj(spectrum[k]);
  }
  transform(a, true);
  // The butterflies do not scale, so the 1/512 is applied here.
  for (int n = 0; n < kFftSize; ++n) x[n] = a[n].real() / kFftSize;
}

}  // namespace corvane::listener_space
