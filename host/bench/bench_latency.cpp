// The transport's latency in simulated time, one table row per scenario: ten minutes each
// with realistic jitter on both endpoints, markers on the virtual input. The marker latency
// runs from a marker playing on the virtual input to it playing on the listening output
// (the graph's latency excluded); the floor is one capture packet, the render target and
// the resampler's delay. A run that glitched or released the route says so in its row.
//
// Columns: the marker latency averaged over the settled part and its largest value, the
// host's own latency probe over the same part (0 in queue mode, where packets carry no
// usable time), the floor and the ratio of the marker latency to it, the queue's low
// point, output-empty passes, glitch frames on the listening output after it started.
//
//   bench_host_latency [seconds] [name-filter] [seed]
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

#include "testsupport/transport_run.h"

namespace sim = corvane::platform::sim;
using corvane::testsupport::TransportRunResult;
using corvane::testsupport::TransportScenario;

namespace {

TransportScenario scenario(const char* name, std::uint32_t rate, std::uint32_t render,
                           std::uint32_t capture, double ppm) {
  return corvane::testsupport::marked_scenario(name, rate, render, capture, ppm);
}

// The demo's endpoints: a virtual input 80 ppm fast, a listening output without the
// minimum-period extension, both with the demo's jitter.
TransportScenario demo_scenario() {
  TransportScenario s = scenario("demo", 48000, 480, 480, 80.0);
  s.tick_jitter_us = 200.0;
  s.timestamp_jitter_us = 20.0;
  s.customize = [](sim::EndpointSpec& v, sim::EndpointSpec& l, sim::Builder&) {
    for (sim::EndpointSpec* e : {&v, &l}) {
      e->default_period = e->min_period = e->max_period = 480;
      e->fundamental_period = 48;
    }
    l.client3 = false;
  };
  return s;
}

std::vector<TransportScenario> scenarios() {
  std::vector<TransportScenario> out;
  struct Shape {
    const char* tag;
    std::uint32_t rate, render, capture;
  };
  for (const Shape& shape : {Shape{"48k_480", 48000, 480, 480}, Shape{"48k_128", 48000, 128, 480},
                             Shape{"44k_441", 44100, 441, 441}}) {
    for (const double ppm : {0.0, 100.0, -100.0, 1000.0, -1000.0}) {
      char name[64];
      std::snprintf(name, sizeof name, "%s_%+.0fppm", shape.tag, ppm);
      out.push_back(scenario(name, shape.rate, shape.render, shape.capture, ppm));
    }
  }
  // Without usable capture timestamps the clock counts as unmeasured: queue mode.
  for (const double ppm : {100.0, -1000.0}) {
    char name[64];
    std::snprintf(name, sizeof name, "untimed_48k_480_%+.0fppm", ppm);
    TransportScenario s = scenario(name, 48000, 480, 480, ppm);
    s.timestamps = false;
    out.push_back(s);
  }
  out.push_back(demo_scenario());
  // Both engines stalled for 1.5 s at equal clocks: the packets held over the stall come
  // late and stale, then one arrives marked as a discontinuity.
  TransportScenario stall = scenario("stall_48k_480", 48000, 480, 480, 0.0);
  stall.customize = corvane::testsupport::both_engines_stall;
  // One where the capture resumes first: the other way round the output, holding less than
  // a period when it stalled, runs dry at once and the route is released.
  stall.seed = 1;
  out.push_back(stall);
  // A virtual input with a 20 ms period and a listening output that reopens for its buffer.
  for (const double ppm : {-100.0, 100.0, 500.0, -500.0}) {
    char name[64];
    std::snprintf(name, sizeof name, "reopen_48k_960_%+.0fppm", ppm);
    TransportScenario r = scenario(name, 48000, 480, 960, ppm);
    r.customize = corvane::testsupport::twenty_ms_packets;
    out.push_back(r);
  }
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  const double seconds = argc > 1 ? std::atof(argv[1]) : 600.0;
  const std::string filter = argc > 2 ? argv[2] : "";
  const std::uint64_t seed = argc > 3 ? std::strtoull(argv[3], nullptr, 10) : 0;
  std::printf("%-24s %5s %9s %7s %10s %8s %6s %8s %6s %7s  %s\n", "scenario", "mode",
              "marker_ms", "max_ms", "latency_ms", "floor_ms", "ratio", "queue_lo", "empty",
              "glitch", "route");
  int failed = 0;
  for (TransportScenario s : scenarios()) {
    if (!filter.empty() && s.name.find(filter) == std::string::npos) continue;
    s.seconds = seconds;
    if (seed != 0) s.seed = seed * 1000003 + std::hash<std::string>{}(s.name);
    s.settle_s = seconds > 240.0 ? 120.0 : seconds / 4;
    const TransportRunResult r = corvane::testsupport::run_transport(s);
    const double ratio = r.floor_ms() > 0.0 ? r.marker_ms_settled / r.floor_ms() : 0.0;
    std::printf("%-24s %5s %9.2f %7.2f %10.2f %8.2f %6.3f %8llu %6llu %7llu  %s\n",
                s.name.c_str(), r.phase_mode ? "phase" : "queue", r.marker_ms_settled,
                r.marker_ms_max, r.reported_ms_settled, r.floor_ms(), ratio,
                static_cast<unsigned long long>(r.queue_min),
                static_cast<unsigned long long>(r.output_empty),
                static_cast<unsigned long long>(r.glitch_frames),
                r.outcome == "stopped" ? "held" : r.outcome.c_str());
    std::fflush(stdout);
    if (r.outcome != "stopped" || r.output_empty != 0 || r.glitch_frames != 0) ++failed;
  }
  std::printf("%d of the runs glitched or released the route\n", failed);
  return 0;
}
