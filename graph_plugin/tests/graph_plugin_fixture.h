#pragma once
// Loads the built CorvaneGraph<N> shared objects as hosts do (dlopen) and
// builds the graphs, chunks and signals the graph plug-in tests feed them.
#include <gtest/gtest.h>

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "engine/engine_owner.h"
#include "engine/graph_engine.h"
#include "graphkit/graph_writer.h"
#include "testsupport/threads.h"
#include "testsupport/vst_host.h"

namespace corvane::graph_plugin::testing {

using graphkit::GraphDescription;
using testsupport::Channels;
using testsupport::thread_count;
using testsupport::threads_are;
using testsupport::VstInstance;
using testsupport::VstModule;
using Bytes = std::vector<std::uint8_t>;

inline std::string plugin_path(int n) {
#if defined(_WIN32)
  return std::string(CORVANE_VST_DIR) + "/CorvaneGraph" + std::to_string(n) + ".dll";
#else
  return std::string(CORVANE_VST_DIR) + "/CorvaneGraph" + std::to_string(n) + ".so";
#endif
}

// One module per build, opened once per test program.
inline std::shared_ptr<VstModule> graph_module(int n) {
  static std::map<int, std::shared_ptr<VstModule>> modules;
  auto& m = modules[n];
  if (m == nullptr) {
    std::string error;
    m = VstModule::open(plugin_path(n), &error);
    EXPECT_NE(m, nullptr) << error;
  }
  return m;
}

inline std::unique_ptr<VstInstance> new_plugin(int n, testsupport::HostConfig config = {}) {
  auto module = graph_module(n);
  if (module == nullptr) return nullptr;
  auto plugin = VstInstance::create(module, config);
  EXPECT_NE(plugin, nullptr);
  return plugin;
}

// A graph whose processed path is `gain` x input delayed by `delay` samples
// on every channel (one single-tap FIR per output) and whose dry path is the
// input itself. Its latency is `delay`.
inline GraphDescription gain_graph(int inputs, int outputs, double gain, int delay = 0,
                                   int rate = 48000) {
  GraphDescription d = GraphDescription::simple(inputs, outputs);
  d.sample_rate = rate;
  d.output_delay.assign(static_cast<std::size_t>(outputs), delay);
  for (auto& f : d.firs) f.taps = {gain};
  return d;
}

inline Bytes gain_bytes(int channels, double gain, int delay = 0, int rate = 48000) {
  return graphkit::serialize(gain_graph(channels, channels, gain, delay, rate));
}

// A live chunk; the lengths written can be overridden to make bad headers.
inline Bytes live_chunk(const std::string& path, const Bytes& graph, const char* magic = "CVL1",
                        std::optional<std::uint32_t> path_length = std::nullopt,
                        std::optional<std::uint32_t> graph_length = std::nullopt) {
  Bytes out(magic, magic + 4);
  graphkit::put_u32(out, path_length.value_or(static_cast<std::uint32_t>(path.size())));
  graphkit::put_u32(out, graph_length.value_or(static_cast<std::uint32_t>(graph.size())));
  out.insert(out.end(), path.begin(), path.end());
  out.insert(out.end(), graph.begin(), graph.end());
  return out;
}

// `channels` distinct test tones, `frames` long, peak 0.5.
inline Channels tones(int channels, std::size_t frames, std::size_t offset = 0) {
  Channels x(static_cast<std::size_t>(channels), std::vector<float>(frames));
  for (int c = 0; c < channels; ++c) {
    for (std::size_t i = 0; i < frames; ++i) {
      const double t = static_cast<double>(i + offset);
      x[static_cast<std::size_t>(c)][i] =
          static_cast<float>(0.5 * std::sin(0.013 * (c + 1) * t + 0.7 * c));
    }
  }
  return x;
}

// What the engine itself gives for a description and an input, frame by frame.
inline Channels reference(const Bytes& description, const Channels& input, bool bypass = false) {
  const EngineOwner<> g = EngineOwner<>::fresh();
  EXPECT_TRUE(g->load(description.data(), description.size()));
  const std::size_t frames = input.empty() ? 0 : input[0].size();
  Channels out(static_cast<std::size_t>(g->outputs), std::vector<float>(frames));
  float in[32] = {}, o[32] = {};
  for (std::size_t i = 0; i < frames; ++i) {
    for (int c = 0; c < g->inputs; ++c) in[c] = input[static_cast<std::size_t>(c)][i];
    g->process_frame(in, o, bypass);
    for (int c = 0; c < g->outputs; ++c) out[static_cast<std::size_t>(c)][i] = o[c];
  }
  return out;
}

// Every channel scaled by `gain` and delayed by `delay` samples (zeros before).
inline Channels scaled(const Channels& x, float gain, std::size_t delay = 0) {
  Channels out = x;
  for (std::size_t c = 0; c < x.size(); ++c) {
    for (std::size_t i = 0; i < x[c].size(); ++i) {
      out[c][i] = i < delay ? 0.0f : x[c][i - delay] * gain;
    }
  }
  return out;
}

inline bool is_silent(const Channels& x) {
  for (const auto& ch : x)
    for (float v : ch)
      if (v != 0.0f) return false;
  return true;
}

inline float max_abs_diff(const Channels& a, const Channels& b) {
  if (a.size() != b.size()) return INFINITY;
  float d = 0.0f;
  for (std::size_t c = 0; c < a.size(); ++c) {
    if (a[c].size() != b[c].size()) return INFINITY;
    for (std::size_t i = 0; i < a[c].size(); ++i) d = std::fmax(d, std::fabs(a[c][i] - b[c][i]));
  }
  return d;
}

// A fresh folder under the system's temporary folder, removed at scope exit.
struct TempDir {
  TempDir() {
    static std::atomic<int> counter{0};
    path = std::filesystem::temp_directory_path() /
           ("corvane-graph-plugin-" + std::to_string(::getpid()) + "-" +
            std::to_string(counter.fetch_add(1)));
    std::filesystem::create_directories(path);
  }
  ~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path, ec);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  std::string file(const std::string& name) const { return (path / name).string(); }
  std::filesystem::path path;
};

inline std::string read_text(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(f), {});
}

inline void write_bytes(const std::string& path, const Bytes& bytes) {
  std::ofstream f(path, std::ios::binary | std::ios::trunc);
  f.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

// A host audio thread: runs blocks of `frames` stereo frames (0.5 left, -0.5
// right) through a plug-in without pause, calling `each_block` after every
// block, until stop().
class AudioThread {
 public:
  AudioThread(VstInstance& p, std::size_t frames, std::function<void()> each_block = {})
      : thread_([this, &p, frames, each_block = std::move(each_block)] {
          std::vector<float> in0(frames, 0.5f), in1(frames, -0.5f), out0(frames), out1(frames);
          float* ins[] = {in0.data(), in1.data()};
          float* outs[] = {out0.data(), out1.data()};
          while (!stop_.load()) {
            p.process_block(ins, outs, static_cast<std::int32_t>(frames));
            if (each_block) each_block();
            blocks_.fetch_add(1);
          }
        }) {}
  ~AudioThread() { stop(); }
  AudioThread(const AudioThread&) = delete;
  AudioThread& operator=(const AudioThread&) = delete;

  // Waits until `count` more blocks have run, for 20 s at most.
  void wait_blocks(int count, std::chrono::microseconds poll = std::chrono::microseconds(100)) {
    const int target = blocks_.load() + count;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (blocks_.load() < target && std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(poll);
  }
  void stop() {
    stop_.store(true);
    if (thread_.joinable()) thread_.join();
  }

 private:
  std::atomic<bool> stop_{false};
  std::atomic<int> blocks_{0};
  std::thread thread_;  // last: starts once the counters exist
};

inline std::int32_t initial_delay(const VstInstance& p) {
  return std::atomic_ref<std::int32_t>(p.effect()->initialDelay).load();
}

}  // namespace corvane::graph_plugin::testing
