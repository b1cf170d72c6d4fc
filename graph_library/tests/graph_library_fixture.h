#pragma once
// Loads the built CorvaneGraph shared object with dlopen (on Windows the DLL
// with LoadLibraryW), as its callers do, and resolves the cvg_ functions with
// the header's own types; graphs, signals and engines loaded directly for
// comparison.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <memory>
#include <type_traits>
#include <vector>

#include "engine/graph_engine.h"
#include "engine/tests/graph_fixture.h"
#include "graph_library/corvane_graph.h"
#include "graph_library/tests/cvg_api.h"
#include "graphkit/graph_recipes.h"
#include "graphkit/graph_writer.h"
#include "testsupport/signals.h"

namespace corvane::graph_library::testing {

using graphkit::GraphDescription;
using testsupport::noise;

// The library, opened once per process.
inline void* library() {
  static void* lib = [] {
    void* h = open_library(CORVANE_GRAPH_PATH);
#if defined(_WIN32)
    EXPECT_NE(h, nullptr) << "LoadLibraryW: error " << ::GetLastError();
#else
    EXPECT_NE(h, nullptr) << dlerror();
#endif
    return h;
  }();
  return lib;
}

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
  static const CvgApi api = [] {
    CvgApi a{};
    for_each_call(a, [](auto& fn, const char* name) {
      fn = resolve<std::remove_reference_t<decltype(fn)>>(name);
    });
    return a;
  }();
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
  const std::vector<float> noisy = noise(300, 0.2f, 11);
  std::vector<double> taps(noisy.begin(), noisy.end());
  taps[4] = 0.9;
  GraphDescription d = graphkit::rich_stereo(input_gain, taps);
  d.level_mode = 1;
  d.level_lift_db = 6.0;
  d.alignment_delay = 4;
  d.matrix = {{0.8, 0.1}, {0.1, 0.8}};
  d.output_section->kernels = true;
  graphkit::LevelMatchSection lm;
  lm.lm_flags = 1 | 2;
  lm.target = 0.5;
  lm.ratio = 0.5;
  lm.stage1 = {0.9, -0.8, 0.0, -0.7, 0.0};
  d.level_match = lm;
  return d;
}

}  // namespace corvane::graph_library::testing
