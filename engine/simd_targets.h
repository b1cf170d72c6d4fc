#pragma once
// The function attributes of the variants of engine/simd_level.h. A variant
// is a function with one of these attributes whose body is an always-inlined
// function written once, so every variant runs the same operations in the
// same order; only the instructions differ.
#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
#define CORVANE_TARGET_AVX2 __attribute__((target("avx2,fma")))
#define CORVANE_TARGET_AVX512 \
  __attribute__((target("avx512f,avx512vl,avx512dq,avx512bw,avx2,fma")))
#else
#define CORVANE_TARGET_AVX2
#define CORVANE_TARGET_AVX512
#endif

// The variants of one body, one per level of engine/simd_level.h in level
// order: CORVANE_SIMD_VARIANTS(DEFINE) expands DEFINE(level, attribute) for
// baseline, avx2 and avx512, and DEFINE makes namespace `level` with that
// level's functions, each declared with `attribute`.
// CORVANE_SIMD_TABLE(name) is the initialiser {baseline::name, avx2::name,
// avx512::name} of an array indexed by simd::Level.
#define CORVANE_SIMD_VARIANTS(DEFINE) \
  DEFINE(baseline, )                  \
  DEFINE(avx2, CORVANE_TARGET_AVX2)   \
  DEFINE(avx512, CORVANE_TARGET_AVX512)
#define CORVANE_SIMD_TABLE(name) {baseline::name, avx2::name, avx512::name}
