// CORVANE_VECTOR_CLONES before a function: an AVX2 clone beside the baseline one, picked
// at load time. The pick needs the ELF loader's ifunc; a PE/COFF build (Windows) keeps the
// baseline code alone. Both clones give the same results: the functions marked keep the
// order of every sum whatever the vector width.
#pragma once

#if defined(__ELF__)
#define CORVANE_VECTOR_CLONES __attribute__((target_clones("avx2", "default")))
#else
#define CORVANE_VECTOR_CLONES
#endif
