/* The public header compiles as plain C. */
#include "graph_library/corvane_graph.h"

size_t corvane_graph_header_c_check(void);

/* Naming GraphHandle, PeriodHold, uint32_t, size_t and wchar_t here compiles in C only if the
   header provides them itself. */
size_t corvane_graph_header_c_check(void) {
  typedef GraphHandle* (*create_fn)(const void*, int);
  typedef uint32_t (*checksum_fn)(const void*, size_t);
  typedef PeriodHold* (*period_open_fn)(const wchar_t*);
  return sizeof(create_fn) + sizeof(checksum_fn) + sizeof(period_open_fn);
}
