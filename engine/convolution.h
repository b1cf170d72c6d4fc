#pragma once
// Partitioned FIR convolution: the 256-point transform, FIR kernels and the
// spectral helpers of the block step.
#include <cstdint>
#include <vector>

namespace corvane {

// 256 complex values with split real and imaginary parts, so the block
// step's multiply-accumulate runs over contiguous doubles.
struct Spectrum256 {
  double re[256];
  double im[256];
};

// Bins 0..128 of a conjugate-symmetric spectrum (the rest is implied), real
// parts then imaginary parts, padded to whole cache lines: the one stored
// form of every partition and fdl slot, what the block step reads, so that a
// kernel's partitions are one contiguous stream.
struct PackedSpectrum {
  alignas(64) double re[132];
  double im[132];
};

// One output's accumulator of a tail step (bins 0..128); after the step its
// first 128 real entries hold that step's tail output.
struct TailAccumulator {
  alignas(64) double re[136];
  double im[136];
};

// One FIR record in memory: the head (taps 0..127, applied per frame, sparse)
// and the tail partitions (taps 128.., 128 per partition, as spectra).
struct FirKernel {
  std::int32_t input = 0;
  std::int32_t output = 0;
  std::int32_t head_count = 0;          // number of non-zero head taps
  double head[128] = {};                // taps 0..127, 0 beyond `taps`
  std::int32_t head_index[128] = {};    // indices of the non-zero head taps, ascending
  std::vector<PackedSpectrum> partitions;  // forward spectra of taps 128+128q .. 255+128q
};

// In-place 256-point complex transform. Forward: no scaling; inverse: 1/256.
void fft256(Spectrum256& data, bool inverse) noexcept;

// Forward spectrum of 128 real samples zero-padded to 256. The result is
// exactly conjugate-symmetric (out[256-k] == conj(out[k]), bins 0 and 128
// real), which the block step relies on to multiply bins 0..128 only.
void spectrum_of_block(const double* samples128, Spectrum256& out) noexcept;
// The same bins, packed.
void spectrum_of_block(const double* samples128, PackedSpectrum& out) noexcept;

// Real part of the inverse transform (1/256 scaling) of a conjugate-symmetric
// spectrum given by its bins 0..128: writes 256 samples.
void real_inverse(const double* re129, const double* im129, double* out256) noexcept;

// Bins 0..128 of `s`, the padding 0.
void pack_spectrum(const Spectrum256& s, PackedSpectrum& out) noexcept;

// All 256 bins of a packed spectrum: bins 129..255 are the conjugates of
// bins 127..1.
Spectrum256 full_spectrum(const PackedSpectrum& s) noexcept;

// acc[b] += s[b] * h[b] for bins 0..128 (complex multiply-accumulate).
void spectrum_mac(double* __restrict acc_re, double* __restrict acc_im, const Spectrum256& s,
                  const Spectrum256& h) noexcept;

}  // namespace corvane
