/* A resampler library that lacks swr_free and the rest: only allocation and init. */
void* swr_alloc(void) { return 0; }
int swr_init(void* context) { return context ? 0 : -22; }
