/* The context of the recording resampler stub (stub_resampler.c): one line per call
   the host made, and the answers the stub gives. */
#pragma once
#include <stdint.h>

typedef struct StubResamplerContext {
  char log[8192];
  int64_t delay;           /* what swr_get_delay answers */
  int convert_result;      /* what swr_convert answers; 0: its input count */
  int compensation_result; /* what swr_set_compensation answers */
} StubResamplerContext;
