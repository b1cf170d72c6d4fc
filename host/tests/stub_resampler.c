/* A resampler library with all seven functions that records each call in its context.
   Linked into the folder under both names (avutil-, swresample-). */
#include "stub_resampler.h"

#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

/* Appends the formatted line at the log's current end, so the calls pile up in order; vsnprintf is
   bounded by the room left in the 8192-byte buffer, so once it is full later lines are cut short
   instead of written past it. */
static void note(void* context, const char* format, ...) {
  StubResamplerContext* c = (StubResamplerContext*)context;
  size_t used = strlen(c->log);
  va_list args;
  va_start(args, format);
  vsnprintf(c->log + used, sizeof c->log - used, format, args);
  va_end(args);
}

/* calloc zeroes the whole context: the log starts empty, and with convert_result and
   compensation_result at 0 and delay at 0, convert answers its input count, compensation answers 0
   and get_delay answers 0 until a test sets them. */
void* swr_alloc(void) { return calloc(1, sizeof(StubResamplerContext)); }

int swr_init(void* context) {
  note(context, "swr_init\n");
  return 0;
}

void swr_free(void** context) {
  free(*context);
  *context = NULL;
}

int swr_convert(void* context, uint8_t** out, int out_count, const uint8_t** in, int in_count) {
  note(context, "swr_convert %p %d %p %d\n", (void*)out[0], out_count, (const void*)in[0],
       in_count);
  const int result = ((StubResamplerContext*)context)->convert_result;
  /* A nonzero convert_result, such as -12, replaces the count; 0 passes the input count through. */
  return result != 0 ? result : in_count;
}

int swr_set_compensation(void* context, int sample_delta, int distance) {
  note(context, "swr_set_compensation %d %d\n", sample_delta, distance);
  return ((StubResamplerContext*)context)->compensation_result;
}

int64_t swr_get_delay(void* context, int64_t base) {
  note(context, "swr_get_delay %lld\n", (long long)base);
  return ((StubResamplerContext*)context)->delay;
}

/* The object is written to as the same context type, so option lines land in the log beside the
   swr_ calls. */
int av_opt_set(void* object, const char* name, const char* value, int search_flags) {
  note(object, "av_opt_set %s %s %d\n", name, value, search_flags);
  return 0;
}
