#pragma once
// Graphs, published graphs and signals for the hand-over and live-runtime tests.
#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "engine/graph_engine.h"
#include "engine/live/live_runtime.h"
#include "engine/tests/graph_fixture.h"
#include "graphkit/graph_recipes.h"
#include "graphkit/graph_writer.h"
#include "testsupport/signals.h"

namespace corvane::live_fixture {

using graphkit::GraphDescription;
using testsupport::noise;

// A stereo graph with most stages on: input and output biquads, a FIR with a
// tail on each output, crossfeed, reverb, an output delay; no level match.
inline GraphDescription rich_stereo(double input_gain = 0.5) {
  const std::vector<float> noisy = noise(300, 0.2f, 11);
  std::vector<double> taps(noisy.begin(), noisy.end());
  taps[0] = 0.7;
  return graphkit::rich_stereo(input_gain, taps);
}

// One FIR per output with a 200-tap tail and an output delay: a graph whose
// warm-up is its latency.
inline GraphDescription tailed(std::int32_t inputs, std::int32_t outputs, double input_gain,
                               std::int32_t output_delay) {
  GraphDescription d = GraphDescription::simple(inputs, outputs);
  d.input_gain = input_gain;
  d.output_delay.assign(static_cast<std::size_t>(outputs), output_delay);
  for (auto& f : d.firs) {
    f.taps.assign(200, 0.0);
    f.taps[0] = 1.0;
    f.taps[150] = 0.25;
  }
  return d;
}

// A level-match section: match measures and sets its gain (auto_gain), the
// comparison block scales the dry path.
inline graphkit::LevelMatchSection auto_match(double target = 0.5) {
  graphkit::LevelMatchSection lm;
  lm.lm_flags = 1 | 2;
  lm.target = target;
  lm.ratio = 1.0;
  return lm;
}

inline std::vector<std::uint8_t> bytes_of(const GraphDescription& d) {
  return graphkit::serialize(d);
}

using fixture::EnginePtr;
inline EnginePtr load(const std::vector<std::uint8_t>& bytes) {
  return fixture::load_engine(bytes);
}
inline EnginePtr load(const GraphDescription& d) { return fixture::load_engine(d); }
inline EnginePtr clone(const GraphEngine& source) { return fixture::clone_engine(source); }

// A loaded published graph, owned by the caller until it is placed in a slot.
inline PublishedGraph* published(const GraphDescription& d, std::uint64_t revision) {
  const std::vector<std::uint8_t> b = bytes_of(d);
  EngineOwner<PublishedGraph> g = EngineOwner<PublishedGraph>::load(b.data(), b.size());
  if (!g) return nullptr;
  g->revision = revision;
  return g.release();
}

// Runs `count` frames of interleaved input through an engine, interleaved output.
inline std::vector<float> run(GraphEngine& e, const std::vector<float>& in, bool bypass = false) {
  const std::size_t frames = in.size() / static_cast<std::size_t>(e.inputs);
  std::vector<float> out(frames * static_cast<std::size_t>(e.outputs));
  float x[32] = {}, y[32];
  for (std::size_t k = 0; k < frames; ++k) {
    for (int c = 0; c < e.inputs; ++c)
      x[c] = in[k * static_cast<std::size_t>(e.inputs) + static_cast<std::size_t>(c)];
    e.process_frame(x, y, bypass);
    for (int c = 0; c < e.outputs; ++c)
      out[k * static_cast<std::size_t>(e.outputs) + static_cast<std::size_t>(c)] = y[c];
  }
  return out;
}

// Drives a runtime with deinterleaved blocks cut from interleaved signals.
class Driver {
 public:
  explicit Driver(LiveGraphRuntime& rt) : rt_(rt) {}
  // Runs `in` (interleaved, rt.inputs channels) in blocks of `block` frames;
  // returns the interleaved output.
  std::vector<float> run(const std::vector<float>& in, int block, bool bypass = false) {
    const int ni = rt_.inputs, no = rt_.outputs;
    const std::size_t frames = in.size() / static_cast<std::size_t>(ni);
    std::vector<float> out(frames * static_cast<std::size_t>(no));
    std::vector<std::vector<float>> ib(static_cast<std::size_t>(ni)),
        ob(static_cast<std::size_t>(no));
    for (std::size_t start = 0; start < frames; start += static_cast<std::size_t>(block)) {
      const std::size_t n = std::min<std::size_t>(static_cast<std::size_t>(block), frames - start);
      std::vector<float*> ip, op;
      for (int c = 0; c < ni; ++c) {
        auto& v = ib[static_cast<std::size_t>(c)];
        v.resize(n);
        for (std::size_t k = 0; k < n; ++k)
          v[k] = in[(start + k) * static_cast<std::size_t>(ni) + static_cast<std::size_t>(c)];
        ip.push_back(v.data());
      }
      for (int c = 0; c < no; ++c) {
        ob[static_cast<std::size_t>(c)].assign(n, 0.0f);
        op.push_back(ob[static_cast<std::size_t>(c)].data());
      }
      rt_.process(ip.data(), op.data(), static_cast<int>(n), bypass);
      for (int c = 0; c < no; ++c)
        for (std::size_t k = 0; k < n; ++k)
          out[(start + k) * static_cast<std::size_t>(no) + static_cast<std::size_t>(c)] =
              ob[static_cast<std::size_t>(c)][k];
    }
    return out;
  }

 private:
  LiveGraphRuntime& rt_;
};

// Replaces the file at `path` with `bytes`.
inline void write_file(const std::string& path, const std::vector<std::uint8_t>& bytes) {
  std::ofstream f(path, std::ios::binary | std::ios::trunc);
  f.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

// The whole file at `path`; empty when it cannot be read.
inline std::string slurp(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  std::stringstream s;
  s << f.rdbuf();
  return s.str();
}

// A fresh folder for control files, removed with the object.
class TempDir {
 public:
  TempDir() {
#if defined(_WIN32)
    // No mkdtemp on Windows: a random name that create_directory makes anew.
    std::random_device random;
    for (int attempt = 0; attempt < 100 && path_.empty(); ++attempt) {
      const auto candidate = std::filesystem::temp_directory_path() /
                             ("corvane-live-" + std::to_string(random()) + std::to_string(random()));
      std::error_code ec;
      if (std::filesystem::create_directory(candidate, ec)) path_ = candidate.generic_string();
    }
#else
    std::string pattern = (std::filesystem::temp_directory_path() / "corvane-live-XXXXXX").string();
    path_ = ::mkdtemp(pattern.data()) != nullptr ? pattern : std::string();
#endif
  }
  ~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  std::string file(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

}  // namespace corvane::live_fixture
