#pragma once
// A float delay line: a ring of samples that owns its write position. The
// processed path's output delays and the dry references' lines are of this
// kind; each is sized once at load.
#include <cstddef>
#include <cstdint>
#include <vector>

namespace corvane {

struct FloatDelayLine {
  std::vector<float> samples;  // the ring
  std::int32_t pos = 0;        // where the next sample is written

  // `length` zero samples at position 0 (load time; allocates).
  void reset(std::size_t length) {
    samples.assign(length, 0.0f);
    pos = 0;
  }

  // Releases the samples.
  void release() noexcept {
    std::vector<float>().swap(samples);
    pos = 0;
  }

  // Writes v at the position and moves the position on by one; returns the
  // sample `skip` places after the new position (0 <= skip < size). Without
  // a skip a line of n samples returns each sample n - 1 calls later.
  float push(float v, int skip = 0) noexcept {
    float* const ring = samples.data();
    const int length = static_cast<int>(samples.size());
    ring[pos] = v;
    if (++pos == length) pos = 0;
    int read = pos + skip;
    if (read >= length) read -= length;
    return ring[read];
  }

  // Takes over `old`'s samples (as many as both hold) and its position.
  void take(const FloatDelayLine& old) noexcept {
    const std::size_t n = shared_length(old);
    for (std::size_t i = 0; i < n; ++i) samples[i] = old.samples[i];
    pos = old.pos;
  }

  // The same with every sample times `scale`, computed in double.
  void take_scaled(const FloatDelayLine& old, double scale) noexcept {
    const std::size_t n = shared_length(old);
    for (std::size_t i = 0; i < n; ++i)
      samples[i] = static_cast<float>(static_cast<double>(old.samples[i]) * scale);
    pos = old.pos;
  }

 private:
  std::size_t shared_length(const FloatDelayLine& old) const noexcept {
    return samples.size() < old.samples.size() ? samples.size() : old.samples.size();
  }
};

}  // namespace corvane
