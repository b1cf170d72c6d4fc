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
