#pragma once
// The library's cvg_ calls as a caller resolves them at run time, with the header's own
// types: its process calls, and the opening of the library (dlopen, on Windows LoadLibraryW)
// and the look-up of one symbol.
#if defined(_WIN32)
#include "platform/windows/kernel.h"
#else
#include <dlfcn.h>
#endif

#include "graph_library/corvane_graph.h"

namespace corvane::graph_library::testing {

// The calls a graph's caller makes, by name without "cvg_".
#define CORVANE_CVG_CALLS(X)                                                                  \
  X(create) X(destroy) X(latency) X(transition_warmup) X(level_estimate) X(bypass) X(process) \
  X(meters) X(inherit_match) X(match_meters) X(comparison_meters) X(finish_preroll)           \
  X(can_update) X(inherit_stream) X(checksum)

struct CvgApi {
#define CORVANE_CVG_MEMBER(name) decltype(&cvg_##name) name;
  CORVANE_CVG_CALLS(CORVANE_CVG_MEMBER)
#undef CORVANE_CVG_MEMBER
};

// f(member, "cvg_<name>") for every call of CvgApi.
template <class F>
void for_each_call(CvgApi& api, F&& f) {
#define CORVANE_CVG_VISIT(name) f(api.name, "cvg_" #name);
  CORVANE_CVG_CALLS(CORVANE_CVG_VISIT)
#undef CORVANE_CVG_VISIT
}

#undef CORVANE_CVG_CALLS

// The library at path (RTLD_LOCAL, as a caller loads it), or null.
inline void* open_library(const char* path) {
#if defined(_WIN32)
  return ::LoadLibraryW(platform::from_utf8(path).c_str());
#else
  return dlopen(path, RTLD_NOW | RTLD_LOCAL);
#endif
}

inline void* library_symbol(void* lib, const char* name) {
#if defined(_WIN32)
  return reinterpret_cast<void*>(::GetProcAddress(static_cast<HMODULE>(lib), name));
#else
  return dlsym(lib, name);
#endif
}

}  // namespace corvane::graph_library::testing
