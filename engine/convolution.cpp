// 256-point transform, real-signal spectra and the tail-convolution block step.
#include "engine/convolution.h"

#include <cmath>
#include <cstring>

#include "engine/elementary.h"
#include "engine/graph_engine.h"
#include "engine/simd_level.h"
#include "engine/simd_targets.h"

// The hot loops are written once as always-inlined bodies and compiled for
// each level of engine/simd_level.h; simd::active() picks the variant. This
// file is built with FP contraction on: the FMA levels fuse multiply-adds.
#define CORVANE_INLINE inline __attribute__((always_inline))

namespace corvane {
namespace {

constexpr double kPi = 3.14159265358979323846;

// Bit-reversal swaps and per-stage twiddles of an n-point radix-2 transform.
// Twiddles of the stage with half-length h live at [h, 2h): e^(-i*pi*j/h).
template <int LogN>
struct FftPlan {
  static constexpr int N = 1 << LogN;
  int swap_count = 0;
  std::uint16_t rev[N];  // bit reversal of each index
  std::uint16_t swap_a[N];
  std::uint16_t swap_b[N];
  double tw_re[N];
  double tw_im[N];

  FftPlan() {
    for (int i = 0; i < N; ++i) {
      int r = 0;
      for (int b = 0; b < LogN; ++b) r |= ((i >> b) & 1) << (LogN - 1 - b);
      rev[i] = static_cast<std::uint16_t>(r);
      if (i < r) {
        swap_a[swap_count] = static_cast<std::uint16_t>(i);
        swap_b[swap_count] = static_cast<std::uint16_t>(r);
        ++swap_count;
      }
    }
    tw_re[0] = 1.0;
    tw_im[0] = 0.0;
    for (int h = 1; h < N; h *= 2) {
      for (int j = 0; j < h; ++j) {
        const elementary::SinCos t = elementary::sin_cos(-kPi * j / h);
        tw_re[h + j] = t.cos;
        tw_im[h + j] = t.sin;
      }
    }
  }
};

// Post-processing twiddles of the real transforms: e^(-2*pi*i*k/256), k = 0..128.
struct RealTwiddles {
  double c[129];
  double s[129];
  RealTwiddles() {
    for (int k = 0; k <= 128; ++k) {
      const elementary::SinCos t = elementary::sin_cos(2.0 * kPi * k / 256.0);
      c[k] = t.cos;
      s[k] = -t.sin;
    }
    // Exact values where the angle is a multiple of pi/4.
    c[64] = 0.0;
    s[64] = -1.0;
    c[128] = -1.0;
    s[128] = 0.0;
  }
};

// Built on first use (the first load), so static initialisation order never
// matters; later calls only pass the initialisation guard.
const FftPlan<7>& plan128() {
  static const FftPlan<7> plan;
  return plan;
}
const FftPlan<8>& plan256() {
  static const FftPlan<8> plan;
  return plan;
}
const RealTwiddles& real_twiddles() {
  static const RealTwiddles tw;
  return tw;
}

// One radix-2 stage of half-length H over N points; H is a compile-time
// constant so the inner loop vectorises without a remainder.
template <int N, int H>
inline __attribute__((always_inline)) void radix2_stage(double* __restrict re,
                                                        double* __restrict im,
                                                        const double* __restrict wr,
                                                        const double* __restrict wi) {
  for (int g = 0; g < N; g += 2 * H) {
    double* __restrict ar = re + g;
    double* __restrict ai = im + g;
    double* __restrict br = re + g + H;
    double* __restrict bi = im + g + H;
    for (int j = 0; j < H; ++j) {
      const double tr = wr[j] * br[j] - wi[j] * bi[j];
      const double ti = wr[j] * bi[j] + wi[j] * br[j];
      const double ur = ar[j], ui = ai[j];
      ar[j] = ur + tr;
      ai[j] = ui + ti;
      br[j] = ur - tr;
      bi[j] = ui - ti;
    }
  }
}

// Two radix-2 stages (half-lengths H and 2H) in one pass over N points:
// radix-4 butterflies with the twiddles of both stages.
template <int N, int H>
inline __attribute__((always_inline)) void radix4_stage(
    double* __restrict re, double* __restrict im, const double* __restrict w1r,
    const double* __restrict w1i, const double* __restrict w2r, const double* __restrict w2i) {
  for (int g = 0; g < N; g += 4 * H) {
    double* __restrict r0 = re + g;
    double* __restrict i0 = im + g;
    double* __restrict r1 = re + g + H;
    double* __restrict i1 = im + g + H;
    double* __restrict r2 = re + g + 2 * H;
    double* __restrict i2 = im + g + 2 * H;
    double* __restrict r3 = re + g + 3 * H;
    double* __restrict i3 = im + g + 3 * H;
    for (int j = 0; j < H; ++j) {
      // Stage H: (0, 1) and (2, 3) with w1.
      const double t1r = w1r[j] * r1[j] - w1i[j] * i1[j];
      const double t1i = w1r[j] * i1[j] + w1i[j] * r1[j];
      const double t3r = w1r[j] * r3[j] - w1i[j] * i3[j];
      const double t3i = w1r[j] * i3[j] + w1i[j] * r3[j];
      const double b0r = r0[j] + t1r, b0i = i0[j] + t1i;
      const double b1r = r0[j] - t1r, b1i = i0[j] - t1i;
      const double b2r = r2[j] + t3r, b2i = i2[j] + t3i;
      const double b3r = r2[j] - t3r, b3i = i2[j] - t3i;
      // Stage 2H: (0, 2) with w2 and (1, 3) with -i * w2.
      const double u2r = w2r[j] * b2r - w2i[j] * b2i;
      const double u2i = w2r[j] * b2i + w2i[j] * b2r;
      const double v3r = w2r[j] * b3r - w2i[j] * b3i;
      const double v3i = w2r[j] * b3i + w2i[j] * b3r;  // then times -i: (v3i, -v3r)
      r0[j] = b0r + u2r;
      i0[j] = b0i + u2i;
      r2[j] = b0r - u2r;
      i2[j] = b0i - u2i;
      r1[j] = b1r + v3i;
      i1[j] = b1i - v3r;
      r3[j] = b1r - v3i;
      i3[j] = b1i + v3r;
    }
  }
}

// The stages from half-length H on: radix-4 passes while two stages remain,
// a last radix-2 pass otherwise.
template <int N, int H>
inline __attribute__((always_inline)) void stages_from(double* __restrict re, double* __restrict im,
                                                       const double* tw_re, const double* tw_im) {
  if constexpr (2 * H < N) {
    radix4_stage<N, H>(re, im, tw_re + H, tw_im + H, tw_re + 2 * H, tw_im + 2 * H);
    stages_from<N, 4 * H>(re, im, tw_re, tw_im);
  } else if constexpr (H < N) {
    radix2_stage<N, H>(re, im, tw_re + H, tw_im + H);
  }
}

// Forward (unscaled) butterflies on split arrays already in bit-reversed
// order. Passing the arrays swapped (im as re) gives the unscaled inverse.
template <int LogN>
inline __attribute__((always_inline)) void butterflies(double* __restrict re, double* __restrict im,
                                                       const FftPlan<LogN>& plan) {
  constexpr int N = 1 << LogN;
  // Lengths 2 and 4 together as radix-4 butterflies (twiddles 1 and -i).
  for (int g = 0; g < N; g += 4) {
    const double r0 = re[g] + re[g + 1], i0 = im[g] + im[g + 1];
    const double r1 = re[g] - re[g + 1], i1 = im[g] - im[g + 1];
    const double r2 = re[g + 2] + re[g + 3], i2 = im[g + 2] + im[g + 3];
    const double r3 = re[g + 2] - re[g + 3], i3 = im[g + 2] - im[g + 3];
    re[g] = r0 + r2;
    im[g] = i0 + i2;
    re[g + 2] = r0 - r2;
    im[g + 2] = i0 - i2;
    // (r3 + i*i3) * (-i) = i3 - i*r3
    re[g + 1] = r1 + i3;
    im[g + 1] = i1 - r3;
    re[g + 3] = r1 - i3;
    im[g + 3] = i1 + r3;
  }
  stages_from<N, 4>(re, im, plan.tw_re, plan.tw_im);
}

CORVANE_INLINE void fft256_forward_body(double* re, double* im) {
  const FftPlan<8>& plan = plan256();
  for (int k = 0; k < plan.swap_count; ++k) {
    const int a = plan.swap_a[k], b = plan.swap_b[k];
    const double tr = re[a], ti = im[a];
    re[a] = re[b];
    im[a] = im[b];
    re[b] = tr;
    im[b] = ti;
  }
  butterflies(re, im, plan);
}

// 128-point butterflies from half-length 4 on (lengths 2 and 4 already done).
CORVANE_INLINE void fft128_from_stage3_body(double* re, double* im) {
  const FftPlan<7>& plan = plan128();
  stages_from<128, 4>(re, im, plan.tw_re, plan.tw_im);
}

// Multiply-accumulate of up to four partitions at once, so the accumulator
// is loaded and stored once per group. Bin 128 of every spectrum of real
// samples is real (spectrum_of_block makes its imaginary part exactly 0), so
// only its real part is read and accumulated.
CORVANE_INLINE void mac_group_body(double* __restrict acc_re, double* __restrict acc_im,
                                    const PackedSpectrum* const* s, const PackedSpectrum* const* h,
                                    int count) {
  if (count == 4) {
    const double* __restrict s0r = s[0]->re;
    const double* __restrict s0i = s[0]->im;
    const double* __restrict s1r = s[1]->re;
    const double* __restrict s1i = s[1]->im;
    const double* __restrict s2r = s[2]->re;
    const double* __restrict s2i = s[2]->im;
    const double* __restrict s3r = s[3]->re;
    const double* __restrict s3i = s[3]->im;
    const double* __restrict h0r = h[0]->re;
    const double* __restrict h0i = h[0]->im;
    const double* __restrict h1r = h[1]->re;
    const double* __restrict h1i = h[1]->im;
    const double* __restrict h2r = h[2]->re;
    const double* __restrict h2i = h[2]->im;
    const double* __restrict h3r = h[3]->re;
    const double* __restrict h3i = h[3]->im;
    // Bins 0..127 in the vector loop, bin 128 after it.
    for (int b = 0; b < 128; ++b) {
      double r = acc_re[b], i = acc_im[b];
      r += s0r[b] * h0r[b];
      r -= s0i[b] * h0i[b];
      i += s0r[b] * h0i[b];
      i += s0i[b] * h0r[b];
      r += s1r[b] * h1r[b];
      r -= s1i[b] * h1i[b];
      i += s1r[b] * h1i[b];
      i += s1i[b] * h1r[b];
      r += s2r[b] * h2r[b];
      r -= s2i[b] * h2i[b];
      i += s2r[b] * h2i[b];
      i += s2i[b] * h2r[b];
      r += s3r[b] * h3r[b];
      r -= s3i[b] * h3i[b];
      i += s3r[b] * h3i[b];
      i += s3i[b] * h3r[b];
      acc_re[b] = r;
      acc_im[b] = i;
    }
    acc_re[128] +=
        s0r[128] * h0r[128] + s1r[128] * h1r[128] + s2r[128] * h2r[128] + s3r[128] * h3r[128];
    return;
  }
  for (int q = 0; q < count; ++q) {
    const double* __restrict sr = s[q]->re;
    const double* __restrict si = s[q]->im;
    const double* __restrict hr = h[q]->re;
    const double* __restrict hi = h[q]->im;
    for (int b = 0; b < 128; ++b) {
      double r = acc_re[b], i = acc_im[b];
      r += sr[b] * hr[b];
      r -= si[b] * hi[b];
      i += sr[b] * hi[b];
      i += si[b] * hr[b];
      acc_re[b] = r;
      acc_im[b] = i;
    }
    acc_re[128] += sr[128] * hr[128];
  }
}

// x[n], n < 128, packed as z[m] = x[2m] + i*x[2m+1] (z[m] = 0 from m = 64 on),
// one 128-point transform, then split into the even and odd halves.
// Out is a Spectrum256 (all 256 bins written) or a PackedSpectrum (bins
// 0..128 and the padding); the bins both hold are the same values.
template <typename Out>
CORVANE_INLINE void spectrum_of_block_body(const double* samples128, Out& out,
                                            void (*fft128_from_stage3)(double*, double*)) {
  const std::uint16_t* rev = plan128().rev;
  const RealTwiddles& tw = real_twiddles();
  alignas(64) double zr[128];
  alignas(64) double zi[128];
  // z[m] = x[2m] + i*x[2m+1] is 0 from m = 64 on, so each first radix-4
  // butterfly (bit-reversed inputs z[r], z[r+64], z[r+32], z[r+96]) has only
  // A = z[r] and B = z[r+32]; it is done here, straight into place.
  for (int r = 0; r < 32; ++r) {
    const double ar = samples128[2 * r], ai = samples128[2 * r + 1];
    const double br = samples128[2 * r + 64], bi = samples128[2 * r + 65];
    double* __restrict gr = zr + rev[r];  // the group of four that starts at rev(r)
    double* __restrict gi = zi + rev[r];
    gr[0] = ar + br;
    gi[0] = ai + bi;
    gr[1] = ar + bi;
    gi[1] = ai - br;  // A - i*B
    gr[2] = ar - br;
    gi[2] = ai - bi;
    gr[3] = ar - bi;
    gi[3] = ai + br;  // A + i*B
  }
  fft128_from_stage3(zr, zi);

  out.re[0] = zr[0] + zi[0];
  out.im[0] = 0.0;
  out.re[128] = zr[0] - zi[0];
  out.im[128] = 0.0;
  for (int k = 1; k < 128; ++k) {
    const double ar = zr[k], ai = zi[k];
    const double br = zr[128 - k], bi = zi[128 - k];
    const double er = 0.5 * (ar + br), ei = 0.5 * (ai - bi);    // even-sample spectrum
    const double orr = 0.5 * (ai + bi), oi = -0.5 * (ar - br);  // odd-sample spectrum
    const double c = tw.c[k], s = tw.s[k];
    const double xr = er + (c * orr - s * oi);
    const double xi = ei + (c * oi + s * orr);
    out.re[k] = xr;
    out.im[k] = xi;
    if constexpr (sizeof(out.re) == 256 * sizeof(double)) {
      out.re[256 - k] = xr;
      out.im[256 - k] = -xi;
    }
  }
  if constexpr (sizeof(out.re) != 256 * sizeof(double)) {
    for (std::size_t k = 129; k < sizeof(out.re) / sizeof(double); ++k) out.re[k] = out.im[k] = 0.0;
  }
}

CORVANE_INLINE void real_inverse_body(const double* re129, const double* im129, double* out256,
                                       void (*fft128_from_stage3)(double*, double*)) {
  const std::uint16_t* rev = plan128().rev;
  const RealTwiddles& tw = real_twiddles();
  alignas(64) double zr[128];
  alignas(64) double zi[128];
  constexpr double kScale = 0.00390625;
  // Z[k] = E[k] + i*O[k] (even and odd output samples as real and imaginary
  // parts), scaled by 1/256; bins 0 and 128 are taken as real.
  auto z_of = [&](int k, double& z_re, double& z_im) {
    if (k == 0) {
      z_re = (re129[0] + re129[128]) * kScale;
      z_im = (re129[0] - re129[128]) * kScale;
      return;
    }
    const double pr = re129[k], pi = im129[k];
    const double qr = re129[128 - k], qi = -im129[128 - k];  // conj(X[128-k]) = X[k+128]
    const double er = pr + qr, ei = pi + qi;
    const double dr = pr - qr, di = pi - qi;
    const double c = tw.c[k], s = -tw.s[k];  // e^(+2*pi*i*k/256)
    const double orr = dr * c - di * s, oi = dr * s + di * c;
    z_re = (er - oi) * kScale;
    z_im = (ei + orr) * kScale;
  };
  // Each group of four in bit-reversed order holds Z[r], Z[r+64], Z[r+32],
  // Z[r+96]; its first radix-4 butterfly of the inverse (arrays swapped: the
  // imaginary parts act as real ones) is done here, straight into place.
  for (int r = 0; r < 32; ++r) {
    double ar[4], ai[4];  // swapped: ar holds imaginary parts
    z_of(r, ai[0], ar[0]);
    z_of(r + 64, ai[1], ar[1]);
    z_of(r + 32, ai[2], ar[2]);
    z_of(r + 96, ai[3], ar[3]);
    const double r0 = ar[0] + ar[1], i0 = ai[0] + ai[1];
    const double r1 = ar[0] - ar[1], i1 = ai[0] - ai[1];
    const double r2 = ar[2] + ar[3], i2 = ai[2] + ai[3];
    const double r3 = ar[2] - ar[3], i3 = ai[2] - ai[3];
    double* __restrict gr = zi + rev[r];  // swapped
    double* __restrict gi = zr + rev[r];
    gr[0] = r0 + r2;
    gi[0] = i0 + i2;
    gr[2] = r0 - r2;
    gi[2] = i0 - i2;
    gr[1] = r1 + i3;
    gi[1] = i1 - r3;  // r1 + (-i)(r3 + i*i3)
    gr[3] = r1 - i3;
    gi[3] = i1 + r3;
  }
  fft128_from_stage3(zi, zr);  // swapped: unscaled inverse
  for (int m = 0; m < 128; ++m) {
    out256[2 * m] = zr[m];
    out256[2 * m + 1] = zi[m];
  }
}

// One level's variants. The 128-point stages stay out of line in every
// level, so no multiply-add is fused across a transform's edge.
struct ConvolutionKernels {
  void (*fft256_forward)(double* re, double* im);
  void (*spectrum_of_block)(const double* samples128, Spectrum256& out);
  void (*packed_spectrum_of_block)(const double* samples128, PackedSpectrum& out);
  void (*real_inverse)(const double* re129, const double* im129, double* out256);
  void (*mac_group)(double* __restrict acc_re, double* __restrict acc_im,
                    const PackedSpectrum* const* s, const PackedSpectrum* const* h, int count);
};

#define CORVANE_CONVOLUTION_VARIANT(level, attribute)                                         \
  namespace level {                                                                           \
  attribute __attribute__((noinline)) void fft256_forward(double* re, double* im) {           \
    fft256_forward_body(re, im);                                                              \
  }                                                                                           \
  attribute __attribute__((noinline)) void fft128_from_stage3(double* re, double* im) {       \
    fft128_from_stage3_body(re, im);                                                          \
  }                                                                                           \
  attribute void spectrum_of_block(const double* samples128, Spectrum256& out) {              \
    spectrum_of_block_body(samples128, out, fft128_from_stage3);                              \
  }                                                                                           \
  attribute void packed_spectrum_of_block(const double* samples128, PackedSpectrum& out) {    \
    spectrum_of_block_body(samples128, out, fft128_from_stage3);                              \
  }                                                                                           \
  attribute void real_inverse(const double* re129, const double* im129, double* out256) {     \
    real_inverse_body(re129, im129, out256, fft128_from_stage3);                              \
  }                                                                                           \
  attribute void mac_group(double* __restrict acc_re, double* __restrict acc_im,              \
                           const PackedSpectrum* const* s, const PackedSpectrum* const* h,    \
                           int count) {                                                       \
    mac_group_body(acc_re, acc_im, s, h, count);                                              \
  }                                                                                           \
  constexpr ConvolutionKernels kernels = {fft256_forward, spectrum_of_block,                  \
                                          packed_spectrum_of_block, real_inverse, mac_group}; \
  }

CORVANE_SIMD_VARIANTS(CORVANE_CONVOLUTION_VARIANT)
#undef CORVANE_CONVOLUTION_VARIANT

constexpr ConvolutionKernels kVariants[simd::kLevelCount] = CORVANE_SIMD_TABLE(kernels);

inline const ConvolutionKernels& variant() noexcept { return kVariants[simd::active()]; }

}  // namespace

void fft256(Spectrum256& data, bool inverse) noexcept {
  if (!inverse) {
    variant().fft256_forward(data.re, data.im);
    return;
  }
  variant().fft256_forward(data.im, data.re);
  for (int n = 0; n < 256; ++n) {
    data.re[n] *= 0.00390625;
    data.im[n] *= 0.00390625;
  }
}

void spectrum_of_block(const double* samples128, Spectrum256& out) noexcept {
  variant().spectrum_of_block(samples128, out);
}

void spectrum_of_block(const double* samples128, PackedSpectrum& out) noexcept {
  variant().packed_spectrum_of_block(samples128, out);
}

void real_inverse(const double* re129, const double* im129, double* out256) noexcept {
  variant().real_inverse(re129, im129, out256);
}

void pack_spectrum(const Spectrum256& s, PackedSpectrum& out) noexcept {
  for (int b = 0; b < 132; ++b) {
    out.re[b] = b <= 128 ? s.re[b] : 0.0;
    out.im[b] = b <= 128 ? s.im[b] : 0.0;
  }
}

Spectrum256 full_spectrum(const PackedSpectrum& s) noexcept {
  Spectrum256 out;
  for (int b = 0; b <= 128; ++b) {
    out.re[b] = s.re[b];
    out.im[b] = s.im[b];
  }
  for (int b = 129; b < 256; ++b) {
    out.re[b] = s.re[256 - b];
    out.im[b] = -s.im[256 - b];
  }
  return out;
}

void spectrum_mac(double* __restrict acc_re, double* __restrict acc_im, const Spectrum256& s,
                  const Spectrum256& h) noexcept {
  PackedSpectrum packed_s, packed_h;
  pack_spectrum(s, packed_s);
  pack_spectrum(h, packed_h);
  const PackedSpectrum* sp = &packed_s;
  const PackedSpectrum* hp = &packed_h;
  variant().mac_group(acc_re, acc_im, &sp, &hp, 1);
  acc_re[128] -= s.im[128] * h.im[128];
  acc_im[128] += s.re[128] * h.im[128] + s.im[128] * h.re[128];
}

namespace {

// The fdl slot that step `step` of a batch reads for partition q of input i:
// the block step - q blocks after the batch's first. Blocks up to the first
// are in the ring (the first at fdl_pos), later ones in tail_spectra until
// every step of the batch has read them.
CORVANE_INLINE const PackedSpectrum* batch_slot(const GraphEngine& e, int step, int input,
                                                int q) noexcept {
  const int parts = e.max_partitions;
  const int d = step - q;
  if (d >= 1)
    return e.tail_spectra.data() + static_cast<std::size_t>((d - 1) * e.inputs + input);
  const int ring = e.fdl_pos + d;
  return e.fdl.data() + static_cast<std::size_t>(input * parts + (ring < 0 ? ring + parts : ring));
}

// One walk over every kernel partition for the steps in `steps`, each into
// its own accumulators. Partitions are taken in chunks of 16 ring positions
// across all kernels, so the fdl slots of a chunk stay in cache for every
// kernel of an input; the kernels of one unit (GraphEngine::tail_order) take
// each group of slots in turn while it is in the nearest cache, and each
// group of partitions serves every step while it is there. Each accumulator
// receives its products in the order of a step of its own: which steps share
// the walk changes nothing in its sums.
void walk_partitions(GraphEngine& e, const ConvolutionKernels& v, const int* steps, int count,
                     bool reverse) noexcept {
  constexpr int kChunk = 16;
  const int parts = e.max_partitions;
  const int no = e.outputs;
  const PackedSpectrum* s_group[GraphEngine::kTailBatch][4];
  const PackedSpectrum* h_group[4];
  const int units = static_cast<int>(e.tail_units.size()) - 1;
  const std::int32_t* order = e.tail_order.data();
  const int chunks = (parts + kChunk - 1) / kChunk;
  for (int ci = 0; ci < chunks; ++ci) {
    const int c = (reverse ? chunks - 1 - ci : ci) * kChunk;
    for (int ui = 0; ui < units; ++ui) {
      const int u = reverse ? units - 1 - ui : ui;
      const std::int32_t* unit = order + e.tail_units[static_cast<std::size_t>(u)];
      const int size = e.tail_units[static_cast<std::size_t>(u) + 1] -
                       e.tail_units[static_cast<std::size_t>(u)];
      const FirKernel& first = e.firs[static_cast<std::size_t>(unit[0])];
      const int partitions = static_cast<int>(first.partitions.size());
      if (c >= partitions) continue;
      const int end = partitions < c + kChunk ? partitions : c + kChunk;
      const int groups = (end - c + 3) / 4;
      for (int g = 0; g < groups; ++g) {
        const int q = c + 4 * (reverse ? groups - 1 - g : g);
        const int n = end - q < 4 ? end - q : 4;
        for (int t = 0; t < count; ++t)
          for (int j = 0; j < n; ++j) s_group[t][j] = batch_slot(e, steps[t], first.input, q + j);
        for (int m = 0; m < size; ++m) {
          const FirKernel& k = e.firs[static_cast<std::size_t>(unit[m])];
          for (int j = 0; j < n; ++j) h_group[j] = k.partitions.data() + q + j;
          for (int t = 0; t < count; ++t) {
            TailAccumulator& acc = e.tail_acc[static_cast<std::size_t>(steps[t] * no + k.output)];
            v.mac_group(acc.re, acc.im, s_group[t], h_group, n);
          }
        }
      }
    }
  }
}

}  // namespace

// Every fdl slot and partition spectrum is exactly conjugate-symmetric (they
// come from spectrum_of_block), so so is every product sum: bins 0..128 are
// multiplied and the rest is implied, for any partition count. A step whose
// fdl_pos is odd walks the partitions and slots in reverse, so that it
// starts on the data the step before it touched last, still in cache.
void GraphEngine::convolve_blocks(const double* blocks, std::size_t stride, int steps) noexcept {
  GraphEngine& e = *this;
  const int parts = e.max_partitions;
  if (parts <= 0 || steps <= 0) return;
  const ConvolutionKernels& v = variant();
  const int ni = e.inputs;
  const int no = e.outputs;
  for (int k = 0; k < steps; ++k)
    for (int i = 0; i < ni; ++i) {
      PackedSpectrum& slot =
          k == 0 ? e.fdl[static_cast<std::size_t>(i * parts + e.fdl_pos)]
                 : e.tail_spectra[static_cast<std::size_t>((k - 1) * ni + i)];
      v.packed_spectrum_of_block(blocks + static_cast<std::size_t>(i) * stride +
                                     static_cast<std::size_t>(kBlock * k),
                                 slot);
    }
  std::memset(e.tail_acc.data(), 0,
              sizeof(TailAccumulator) * static_cast<std::size_t>(steps * no));

  // The steps of each walking direction share one walk, the direction of
  // the first step first.
  const int first_parity = e.fdl_pos & 1;
  for (int p = 0; p < 2; ++p) {
    int list[kTailBatch];
    int count = 0;
    for (int k = 0; k < steps; ++k)
      if ((((e.fdl_pos + k) % parts) & 1) == (first_parity ^ p)) list[count++] = k;
    if (count > 0) walk_partitions(e, v, list, count, (first_parity ^ p) != 0);
  }

  bool any[kMaxChannels] = {};
  for (const FirKernel& k : e.firs)
    if (!k.partitions.empty()) any[k.output] = true;
  alignas(64) double time[256];
  for (int k = 0; k < steps; ++k) {
    for (int o = 0; o < no; ++o) {
      TailAccumulator& acc = e.tail_acc[static_cast<std::size_t>(k * no + o)];
      double* tail = e.overlap[o];
      if (any[o]) {
        v.real_inverse(acc.re, acc.im, time);
        for (int n = 0; n < 128; ++n) {
          acc.re[n] = tail[n] + time[n];
          tail[n] = time[128 + n];
        }
      } else {
        for (int n = 0; n < 128; ++n) {
          acc.re[n] = tail[n];
          tail[n] = 0.0;
        }
      }
    }
  }
  for (int k = 1; k < steps; ++k)
    for (int i = 0; i < ni; ++i)
      e.fdl[static_cast<std::size_t>(i * parts + (e.fdl_pos + k) % parts)] =
          e.tail_spectra[static_cast<std::size_t>((k - 1) * ni + i)];
  e.fdl_pos = (e.fdl_pos + steps) % parts;
}

void GraphEngine::convolve_block() noexcept {
  if (max_partitions <= 0) return;
  convolve_blocks(&input_block[0][0], kBlock, 1);
  for (int o = 0; o < outputs; ++o)
    std::memcpy(output_block[o], tail_output(0, o), sizeof output_block[o]);
}

}  // namespace corvane
