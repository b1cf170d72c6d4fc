/*
 * Chooses the instruction-set level for the hot loops. detect probes the processor, and supported
 * caches its answer. active fixes the level in an atomic on its first call, optionally lowered by
 * an environment variable, and set_active can overwrite it later.
 */
#include "engine/simd_level.h"

#include <atomic>
#include <cstdlib>
#include <cstring>

namespace corvane::simd {
namespace {

// -1 until the first call of active().
std::atomic<int> g_active{-1};

Level detect() noexcept {
#if defined(__GNUC__) && defined(__x86_64__)
  // Must run before the __builtin_cpu_supports queries, which read the data it fills in.
  __builtin_cpu_init();
  // AVX2 and FMA also need the operating system to save the wide registers,
  // which __builtin_cpu_supports checks (XGETBV) along with CPUID.
  const bool avx2 = __builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma");
  const bool avx512 = avx2 && __builtin_cpu_supports("avx512f") &&
                      __builtin_cpu_supports("avx512vl") && __builtin_cpu_supports("avx512dq") &&
                      __builtin_cpu_supports("avx512bw");
  return avx512 ? kAvx512 : (avx2 ? kAvx2 : kBaseline);
#else
  return kBaseline;
#endif
}

}  // namespace

Level supported() noexcept {
  static const Level level = detect();
  return level;
}

const char* name(Level level) noexcept {
  switch (level) {
    case kAvx2:
      return "avx2";
    case kAvx512:
      return "avx512";
    default:
      return "baseline";
  }
}

Level active() noexcept {
  const int now = g_active.load(std::memory_order_relaxed);
  if (now >= 0) return static_cast<Level>(now);
  Level level = supported();
  if (const char* want = std::getenv("CORVANE_SIMD")) {
    // Only names below the supported level are matched, so the variable can lower the level but
    // never raise it. Example: with avx2 supported and CORVANE_SIMD=avx512, only baseline is
    // scanned and avx2 is kept.
    for (int l = kBaseline; l < level; ++l) {
      if (std::strcmp(want, name(static_cast<Level>(l))) == 0) {
        level = static_cast<Level>(l);
        break;
      }
    }
  }
  int expected = -1;
  // Concurrent first callers may each compute a level; only the first store succeeds, and every
  // caller returns the stored value.
  g_active.compare_exchange_strong(expected, level, std::memory_order_relaxed);
  return static_cast<Level>(g_active.load(std::memory_order_relaxed));
}

bool set_active(Level level) noexcept {
  if (level < kBaseline || level > supported()) return false;
  g_active.store(level, std::memory_order_relaxed);
  return true;
}

}  // namespace corvane::simd
