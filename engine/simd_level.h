#pragma once
// The instruction sets the engine's hot loops are built for, and the one the
// process runs. Each hot loop has one variant per level; the level is picked
// once, at first use, from the processor's features (the same way on Linux
// and on Windows) and may be lowered with CORVANE_SIMD ("baseline", "avx2",
// "avx512"). A level the processor lacks is never used.
namespace corvane::simd {

enum Level : int {
  kBaseline = 0,  // x86-64 (SSE2)
  kAvx2 = 1,      // AVX2 with FMA
  kAvx512 = 2,    // AVX-512 F, VL, DQ, BW with FMA
  kLevelCount = 3,
};

// The highest level this processor runs.
Level supported() noexcept;

// The level the hot loops use now (the first call reads CORVANE_SIMD).
Level active() noexcept;

// Test hook: runs the hot loops at `level` from now on; false (and no change)
// when the processor lacks it.
bool set_active(Level level) noexcept;

// "baseline", "avx2" or "avx512".
const char* name(Level level) noexcept;

}  // namespace corvane::simd
