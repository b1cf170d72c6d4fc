#pragma once
// Loads the built CorvaneGraph shared object with dlopen (on Windows the DLL
// with LoadLibraryW), as its callers do, and resolves the cvg_ functions with
// the header's own types; graphs, signals and engines loaded directly for
// comparison.
#include <gtest/gtest.h>
#if defined(_WIN32)
#include "platform/windows/kernel.h"
#else
#include <dlfcn.h>
#endif

#include <cstdint>
#include <cstring>
#include <memory>
#include <vector>

#include "engine/graph_engine.h"
#include "engine/tests/graph_fixture.h"
#include "graph_library/corvane_graph.h"
#include "graphkit/graph_writer.h"
#include "testsupport/signals.h"

namespace corvane::graph_library::testing {

using graphkit::GraphDescription;
using testsupport::noise;

struct CvgApi {
  decltype(&cvg_create) create;
  decltype(&cvg_destroy) destroy;
  decltype(&cvg_latency) latency;
  decltype(&cvg_transition_warmup) transition_warmup;
  decltype(&cvg_level_estimate) level_estimate;
  decltype(&cvg_bypass) bypass;
  decltype(&cvg_process) process;
  decltype(&cvg_meters) meters;
  decltype(&cvg_inherit_match) inherit_match;
  decltype(&cvg_match_meters) match_meters;
  decltype(&cvg_comparison_meters) comparison_meters;
  decltype(&cvg_finish_preroll) finish_preroll;
  decltype(&cvg_can_update) can_update;
  decltype(&cvg_inherit_stream) inherit_stream;
  decltype(&cvg_checksum) checksum;
};

// The library, opened once per process (RTLD_LOCAL, as a caller loads it).
#if defined(_WIN32)
inline void* library() {
  static void* lib = [] {
    void* h = ::LoadLibraryW(platform::from_utf8(CORVANE_GRAPH_PATH).c_str());
    EXPECT_NE(h, nullptr) << "LoadLibraryW: error " << ::GetLastError();
    return h;
  }();
  return lib;
}

inline void* library_symbol(void* lib, const char* name) {
  return reinterpret_cast<void*>(::GetProcAddress(static_cast<HMODULE>(lib), name));
}
#else
inline void* library() {
  static void* lib = [] {
    void* h = dlopen(CORVANE_GRAPH_PATH, RTLD_NOW | RTLD_LOCAL);
    EXPECT_NE(h, nullptr) << dlerror();
    return h;
  }();
  return lib;
}

inline void* library_symbol(void* lib, const char* name) { return dlsym(lib, name); }
#endif

template <class F>
F resolve(const char* name) {
  void* lib = library();
  void* sym = lib != nullptr ? library_symbol(lib, name) : nullptr;
  EXPECT_NE(sym, nullptr) << name;
  return reinterpret_cast<F>(sym);
}

#define CORVANE_CVG_RESOLVE(name) resolve<decltype(&cvg_##name)>("cvg_" #name)

// The period exports, resolved once.
struct PeriodApi {
  decltype(&cvg_period_open) open;
  decltype(&cvg_period_close) close;
  decltype(&cvg_period_frames) frames;
  decltype(&cvg_period_rate) rate;
};

inline const PeriodApi& period() {
  static const PeriodApi api{
      CORVANE_CVG_RESOLVE(period_open),
      CORVANE_CVG_RESOLVE(period_close),
      CORVANE_CVG_RESOLVE(period_frames),
      CORVANE_CVG_RESOLVE(period_rate),
  };
  return api;
}

inline const CvgApi& cvg() {
  static const CvgApi api{
      CORVANE_CVG_RESOLVE(create),
      CORVANE_CVG_RESOLVE(destroy),
      CORVANE_CVG_RESOLVE(latency),
      CORVANE_CVG_RESOLVE(transition_warmup),
      CORVANE_CVG_RESOLVE(level_estimate),
      CORVANE_CVG_RESOLVE(bypass),
      CORVANE_CVG_RESOLVE(process),
      CORVANE_CVG_RESOLVE(meters),
      CORVANE_CVG_RESOLVE(inherit_match),
      CORVANE_CVG_RESOLVE(match_meters),
      CORVANE_CVG_RESOLVE(comparison_meters),
      CORVANE_CVG_RESOLVE(finish_preroll),
      CORVANE_CVG_RESOLVE(can_update),
      CORVANE_CVG_RESOLVE(inherit_stream),
      CORVANE_CVG_RESOLVE(checksum),
  };
  return api;
}

#undef CORVANE_CVG_RESOLVE

// A handle destroyed at scope exit.
struct HandleDeleter {
  void operator()(GraphHandle* h) const { cvg().destroy(h); }
};
using Handle = std::unique_ptr<GraphHandle, HandleDeleter>;

inline Handle create(const std::vector<std::uint8_t>& bytes) {
  return Handle(cvg().create(bytes.data(), static_cast<int>(bytes.size())));
}

inline std::vector<std::uint8_t> bytes_of(const GraphDescription& d) {
  return graphkit::serialize(d);
}

// Engines of this process's own copy, loaded directly.
using fixture::EnginePtr;
using fixture::load_engine;

// Interleaved frames through an engine directly, as cvg_process runs them.
inline std::vector<float> run_engine(GraphEngine& e, const std::vector<float>& in, bool bypass) {
  const std::size_t frames = in.size() / static_cast<std::size_t>(e.inputs);
  std::vector<float> out(frames * static_cast<std::size_t>(e.outputs));
  for (std::size_t i = 0; i < frames; ++i) {
    e.process_frame(in.data() + i * static_cast<std::size_t>(e.inputs),
                    out.data() + i * static_cast<std::size_t>(e.outputs), bypass);
  }
  return out;
}

// Interleaved frames through a handle; `channels_out` floats per frame.
inline std::vector<float> run(GraphHandle* h, const std::vector<float>& in, int channels_in,
                              int channels_out) {
  const std::size_t frames = in.size() / static_cast<std::size_t>(channels_in);
  std::vector<float> out(frames * static_cast<std::size_t>(channels_out));
  cvg().process(h, in.data(), out.data(), static_cast<int>(frames));
  return out;
}

inline std::vector<double> meters(GraphHandle* h) {
  std::vector<double> m(7, -1.0);
  cvg().meters(h, m.data());
  return m;
}

inline std::vector<double> match_meters(GraphHandle* h) {
  std::vector<double> m(5, -1.0);
  cvg().match_meters(h, m.data());
  return m;
}

inline std::vector<double> comparison_meters(GraphHandle* h) {
  std::vector<double> m(2, -1.0);
  cvg().comparison_meters(h, m.data());
  return m;
}

// Bitwise equality of float sequences.
inline bool same_bits(const std::vector<float>& a, const std::vector<float>& b) {
  return a.size() == b.size() && std::memcmp(a.data(), b.data(), a.size() * sizeof(float)) == 0;
}

// A stereo graph with every stage that holds stream state: input and output
// biquads, FIRs with tails, output kernels, crossfeed, reverb, output delays,
// the leveller and a level-match section with auto gain and reference gain.
inline GraphDescription rich_stereo(double input_gain = 0.5) {
  GraphDescription d = GraphDescription::simple(2, 2);
  d.input_gain = input_gain;
  d.level_mode = 1;
  d.level_lift_db = 6.0;
  d.alignment_delay = 4;
  d.output_delay = {7, 3};
  d.matrix = {{0.8, 0.1}, {0.1, 0.8}};
  d.biquads = {{0, 0, {0.9, -0.3, 0.1, -0.5, 0.2}}, {1, 1, {0.8, 0.2, 0.05, -0.4, 0.1}}};
  const std::vector<float> taps = noise(300, 0.2f, 11);
  d.firs.clear();
  for (int o = 0; o < 2; ++o) {
    graphkit::FirRecord f;
    f.output = o;
    f.input = o;
    f.taps.assign(taps.begin(), taps.end());
    f.taps[4] = 0.9;
    d.firs.push_back(f);
  }
  graphkit::OutputSection out;
  out.kernels = true;
  graphkit::CrossfeedRecord pair;
  pair.source = 0;
  pair.target = 1;
  pair.cross1 = {0.3, 0.1, 0.0, -0.2, 0.0};
  pair.direct1 = {0.9, 0.0, 0.0, -0.1, 0.0};
  out.pairs = {pair};
  d.output_section = out;
  graphkit::ReverbSection reverb;
  reverb.predelay = 40;
  d.reverb = reverb;
  graphkit::LevelMatchSection lm;
  lm.lm_flags = 1 | 2;
  lm.target = 0.5;
  lm.ratio = 0.5;
  lm.stage1 = {0.9, -0.8, 0.0, -0.7, 0.0};
  d.level_match = lm;
  return d;
}

}  // namespace corvane::graph_library::testing
