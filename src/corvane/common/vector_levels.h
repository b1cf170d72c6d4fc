// The extension modules' vector loops at the engine's instruction-set levels
// (engine/simd_level.h): each loop's body is written once, inlined into a baseline
// (x86-64) variant and an AVX2 variant, and every call runs the variant of the level
// the process runs: the processor's, lowered by CORVANE_SIMD, alike on Linux and on
// Windows. The AVX-512 level runs the AVX2 variant. The bodies keep the order of every
// sum whatever the vector width, and nothing is contracted (-ffp-contract=off), so both
// variants give the same results.
#pragma once

#include "engine/simd_level.h"

#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
#define CORVANE_VECTOR_BODY [[gnu::always_inline]] inline
#define CORVANE_VECTOR_AVX2 __attribute__((target("avx2")))
#else
#define CORVANE_VECTOR_BODY inline
#define CORVANE_VECTOR_AVX2
#endif

namespace corvane::common {

// True while the process runs the AVX2 variants.
inline bool vector_avx2() noexcept { return simd::active() >= simd::kAvx2; }

}  // namespace corvane::common

// CORVANE_VECTOR_VARIANTS(name, body, (parameters), (arguments)) after the
// CORVANE_VECTOR_BODY function `body`: defines `void name(parameters)`, which runs
// body(arguments) as compiled for the active level.
#define CORVANE_VECTOR_VARIANTS(name, body, parameters, arguments)           \
  CORVANE_VECTOR_AVX2 static void name##_avx2 parameters { body arguments; } \
  static void name##_baseline parameters { body arguments; }                 \
  void name parameters {                                                     \
    if (::corvane::common::vector_avx2())                                    \
      name##_avx2 arguments;                                                 \
    else                                                                     \
      name##_baseline arguments;                                             \
  }
