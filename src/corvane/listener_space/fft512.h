// Real FFT of size 512 and its inverse, exact to rounding (radix-2 on a
// complex transform with directly evaluated twiddles).
#pragma once

#include <complex>

namespace corvane::listener_space {

inline constexpr int kFftSize = 512;
inline constexpr int kFftBins = kFftSize / 2 + 1;  // 257

// X[k] = sum_n x[n] e^(-2 pi i k n / 512), k = 0..256.
void rfft512(const double* x, std::complex<double>* spectrum);

// x[n] = (1/512) sum over the Hermitian extension of spectrum; the imaginary
// parts of bins 0 and 256 are ignored, as in NumPy's irfft.
void irfft512(const std::complex<double>* spectrum, double* x);

}  // namespace corvane::listener_space
