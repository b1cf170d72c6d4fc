// CPU time of the transport per second of audio, as a fraction of real time: the host's
// chain (endpoints, resampler, qualification and fit, drift control, loop) over simulated
// endpoints in simulated time, the loop thread's CPU time measured around the loop.
// "transport" runs a pass-through graph and subtracts the same graph run alone on the same
// frames, so what remains is the loop, the resampler, the queue and the endpoint calls
// (the simulated engines tick on the loop's thread and count with it: an upper bound).
// "host_path" is everything with a headphone graph.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <ctime>
#include <filesystem>
#include <string>
#include <vector>

#include "graphkit/graph_shapes.h"
#include "graphkit/graph_writer.h"
#include "host/host_core.h"
#include "platform/sim/sim_audio.h"
#include "platform/sim/sim_time.h"
#include "platform/windows/kernel.h"
#include "testsupport/system_libraries.h"

namespace fs = std::filesystem;
namespace host = corvane::host;
namespace platform = corvane::platform;
namespace sim = corvane::platform::sim;
namespace win = corvane::win;

namespace {

constexpr const wchar_t* kVirtual = L"{0.0.0.00000000}.{virtual}";
constexpr const wchar_t* kListening = L"{0.0.0.00000000}.{listening}";
constexpr std::uint32_t kAudioSeconds = 20;

double thread_cpu_seconds() {
  timespec t{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) * 1e-9;
}

struct Figures {
  double loop_cpu = 0.0;   // seconds of the loop thread
  double graph_cpu = 0.0;  // seconds of the same graph alone
  double audio = 0.0;      // seconds rendered
};

// One run of the host's chain; empty figures when the set-up fails.
Figures run_host_chain(std::int32_t rate, std::int32_t channels,
                       const corvane::graphkit::GraphDescription& graph) {
  Figures out;
  const fs::path dir = fs::temp_directory_path() / ("corvane-bench-" + std::to_string(::getpid()));
  fs::remove_all(dir);
  if (!corvane::testsupport::link_resampler_libraries_into(dir / "ffmpeg").empty()) return out;
  const std::wstring folder = platform::from_utf8((dir / "ffmpeg").string());
  const auto period = static_cast<std::uint32_t>(rate / 100);
  const auto mask = static_cast<std::uint32_t>((1u << channels) - 1);
  {
    platform::SimulatedTime time;
    sim::Builder b;
    for (const wchar_t* id : {kVirtual, kListening}) {
      sim::EndpointSpec e;
      e.id = id;
      e.rate = static_cast<std::uint32_t>(rate);
      e.channels = static_cast<std::uint16_t>(channels);
      e.channel_mask = mask;
      e.default_period = e.min_period = e.max_period = e.fundamental_period = period;
      e.clock.ppm = id == kVirtual ? 100.0 : 0.0;
      e.clock.tick_jitter_us = 300.0;
      e.clock.timestamp_jitter_us = 30.0;
      e.source.kind = sim::SourceKind::Noise;
      b.endpoint(e);
    }
    b.trace(false).record_sink(false);
    const std::shared_ptr<sim::AudioSystem> system = b.build();
    system->install();
    {
      const std::vector<std::uint8_t> bytes = corvane::graphkit::serialize(graph);
      // The events outlive the host's objects, as the host's own do.
      const host::KernelHandle stop_event(win::CreateEventW(nullptr, win::TRUE, win::FALSE, nullptr));
      const host::KernelHandle alive(win::CreateEventW(nullptr, win::TRUE, win::FALSE, nullptr));
      const win::HANDLE stop = stop_event.handle;
      host::HostCore h;
      try {
        h.start_runtime(bytes, (dir / "control").string(), corvane::LiveControlMode::manual);
        h.open(kVirtual, kListening, mask, mask, folder.c_str());
        h.qualify(bytes, folder.c_str(), kListening, stop, alive.handle);
        h.prepare_transport();
        const std::string ready = (dir / "ready").string();
        host::TransportLoop loop = h.loop(stop, alive.handle, ready, nullptr);
        platform::Thread stopper;
        stopper.start([stop] {
          win::Sleep(kAudioSeconds * 1000);
          win::SetEvent(stop);
        });
        const double begin = thread_cpu_seconds();
        loop.prepare();
        loop.run();
        out.loop_cpu = thread_cpu_seconds() - begin;
        stopper.join();
        const std::uint64_t rendered = h.counters.rendered.load();
        out.audio = static_cast<double>(rendered) / rate;

        // The same graph alone on the same number of frames, one render period at a time.
        std::vector<float> in(static_cast<std::size_t>(period) * channels, 0.1f);
        std::vector<float> res(in.size());
        std::vector<float*> ins, outs;
        for (int c = 0; c < channels; ++c) {
          ins.push_back(in.data() + static_cast<std::size_t>(c) * period);
          outs.push_back(res.data() + static_cast<std::size_t>(c) * period);
        }
        const std::uint64_t passes = rendered / period;
        const double graph_begin = thread_cpu_seconds();
        for (std::uint64_t p = 0; p < passes; ++p) {
          h.runtime.process(ins.data(), outs.data(), static_cast<int>(period), false);
        }
        out.graph_cpu = thread_cpu_seconds() - graph_begin;
      } catch (const std::exception&) {
        out = Figures{};
      }
    }
    sim::AudioSystem::uninstall();
  }
  fs::remove_all(dir);
  return out;
}

void report(benchmark::State& state, const Figures& f, bool subtract_graph) {
  if (f.audio <= 0.0) {
    state.SkipWithError("the host chain did not run (resampler libraries missing?)");
    return;
  }
  const double cpu = subtract_graph ? std::max(f.loop_cpu - f.graph_cpu, 0.0) : f.loop_cpu;
  state.counters["audio_s"] = f.audio;
  state.counters["cpu_per_audio_s"] = cpu / f.audio;
  state.counters["graph_per_audio_s"] = f.graph_cpu / f.audio;
}

// Args: channels, rate.
void BM_TransportWithoutGraph(benchmark::State& state) {
  const auto channels = static_cast<std::int32_t>(state.range(0));
  const auto rate = static_cast<std::int32_t>(state.range(1));
  corvane::graphkit::GraphDescription graph =
      corvane::graphkit::GraphDescription::simple(channels, channels);
  graph.sample_rate = rate;
  Figures f;
  for (auto _ : state) f = run_host_chain(rate, channels, graph);
  report(state, f, true);
}
BENCHMARK(BM_TransportWithoutGraph)
    ->ArgsProduct({{2, 8}, {48000, 192000}})
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond);

// Args: rate.
void BM_HostPathWithHeadphoneGraph(benchmark::State& state) {
  const auto rate = static_cast<std::int32_t>(state.range(0));
  Figures f;
  for (auto _ : state) f = run_host_chain(rate, 2, bench::headphone(rate, 512));
  report(state, f, false);
}
BENCHMARK(BM_HostPathWithHeadphoneGraph)
    ->Arg(48000)
    ->Arg(192000)
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
