// The host's transport in real time, one table row per run: the host's chain (runtime with
// its control thread, endpoints, resampler, MMCSS, qualification and fit, drift control,
// the volume observer and the loop) over simulated endpoints that tick in real time, for a
// set-up and a load of busy loops beside it. Nothing here is simulated time: late wakes,
// long passes and scheduling are the machine's own.
//
// Columns: set-up, load (busy loops), whether the main thread got SCHED_FIFO, output-empty
// passes, capture discontinuities, frames dropped to hold the delay (the start's trim
// included), the reported latency 5 s and 30 s after readiness and at the end, the held
// delay, the seconds after readiness until drift_ppm stays within 50 ppm of the offset,
// the wake lateness tail (99th and 99.9th percentile and the largest, ms), the longest
// pass (ms) with its longest step, and the route. Under each row: the render target and
// the guard (qualified, and at the end), the step timings, the learning guard's raises and
// lowerings, the held delay's median and maximum over the run against the qualified one,
// and when the output ran dry; then the slow passes (below). After the table, each run's
// longest passes step by step.
//
// Slow passes: each pass whose work (wake to end) or whose wake lateness reaches
// SOAK_SLOW_MS (default 5 ms), with what the machine says about it, read around the pass
// (never inside it): the step that took longest, the main thread's own processor time,
// its voluntary and involuntary context switches and its minor and major page faults
// (getrusage(RUSAGE_THREAD)), the processors it ran on before and after, and the steal,
// interrupt and soft-interrupt time of the processor it ended on and of all processors
// (/proc/stat, in clock ticks). A pass that took far longer than its processor time did
// not run: preempted (involuntary switches), its processor taken by the hypervisor (steal)
// or by interrupts, or waiting on a page (faults).
//
//   bench_host_soak [seconds] [runs] [set-up filter] [loads, comma-separated]
//   bench_host_soak goals
//
// `goals`: the demo set-up for ten minutes idle and ten minutes beside six busy loops, then
// the reopen set-up for four idle runs of a minute.
#include <fcntl.h>
#include <sched.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "graphkit/graph_shapes.h"
#include "graphkit/graph_writer.h"
#include "host/check_hresult.h"
#include "host/counter_clock.h"
#include "host/endpoint_streams.h"
#include "host/host_core.h"
#include "host/pass_timings.h"
#include "platform/sim/sim_audio.h"
#include "platform/windows/com.h"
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

struct Setup {
  const char* name;
  double ppm;  // the virtual input's clock against the listening output's
  void (*shape)(sim::EndpointSpec& v, sim::EndpointSpec& l);
};

sim::EndpointSpec base(const wchar_t* id) {
  sim::EndpointSpec e;
  e.id = id;
  e.rate = 48000;
  e.default_period = e.min_period = e.max_period = 480;
  e.fundamental_period = 48;
  return e;
}

// The demo's endpoints (tools/demo.sh): the virtual input 80 ppm fast, a listening output
// without the minimum-period extension, both with the demo's jitter.
void demo(sim::EndpointSpec& v, sim::EndpointSpec& l) {
  for (sim::EndpointSpec* e : {&v, &l}) {
    e->clock.tick_jitter_us = 200.0;
    e->clock.timestamp_jitter_us = 20.0;
  }
  l.client3 = false;
}

// A virtual input with 20 ms packets on a 10 ms device period, 100 ppm slow, and a
// listening output that the fit reopens with a larger buffer.
void reopen(sim::EndpointSpec& v, sim::EndpointSpec& l) {
  v.default_period = v.min_period = v.max_period = 960;
  v.client3 = false;
  v.device_period_hns = 100000;
  l.default_period = l.min_period = 480;
  l.max_period = 960;
}

// A 128-frame listening output beside a 480-frame virtual input.
void small_output(sim::EndpointSpec&, sim::EndpointSpec& l) {
  l.default_period = l.min_period = l.max_period = 128;
  l.fundamental_period = 32;
  for (sim::EndpointSpec* e : {&l}) e->clock.tick_jitter_us = 200.0;
}

const Setup kSetups[] = {
    {"demo", 80.0, demo},
    {"reopen", -100.0, reopen},
    {"128/480", 0.0, small_output},
};

// A pass that reached the threshold, and what the machine said across it.
struct SlowPass {
  double at_s = 0.0;     // after readiness
  double pass_ms = 0.0;  // wake to end
  double late_ms = -1.0;  // the wake's lateness (-1: not measured)
  host::PassStep step = host::PassStep::pass;  // the longest step, or the lateness
  double step_ms = 0.0;
  double cpu_ms = 0.0;    // the thread's own user and system time
  long nvcsw = 0, nivcsw = 0, minflt = 0, majflt = 0;
  int cpu_before = -1, cpu_after = -1;
  double steal_ms = 0.0, irq_ms = 0.0, softirq_ms = 0.0;  // the processor it ended on
  double all_steal_ms = 0.0, all_irq_ms = 0.0;             // all processors
};

// The calling thread's usage and the processors' steal and interrupt time, sampled between
// passes. /proc/stat stays open and is read again from its start at each sample.
class MachineProbe {
 public:
  struct Ticks {
    std::uint64_t irq = 0, softirq = 0, steal = 0;
  };
  struct Sample {
    rusage usage{};
    int cpu = -1;
    std::vector<Ticks> ticks;  // [0] all processors, [1 + n] processor n
  };

  MachineProbe() : fd_(::open("/proc/stat", O_RDONLY | O_CLOEXEC)) {
    const long hz = ::sysconf(_SC_CLK_TCK);
    tick_ms_ = hz > 0 ? 1000.0 / static_cast<double>(hz) : 10.0;
  }
  ~MachineProbe() {
    if (fd_ >= 0) ::close(fd_);
  }
  MachineProbe(const MachineProbe&) = delete;
  MachineProbe& operator=(const MachineProbe&) = delete;

  Sample sample() {
    Sample s;
    s.ticks.resize(std::thread::hardware_concurrency() + 1);
    take(s);
    return s;
  }
  void take(Sample& s) {
    ::getrusage(RUSAGE_THREAD, &s.usage);
    s.cpu = ::sched_getcpu();
    if (fd_ < 0) return;
    const ssize_t n = ::pread(fd_, text_.data(), text_.size() - 1, 0);
    if (n <= 0) return;
    text_[static_cast<std::size_t>(n)] = '\0';
    // "cpu  user nice system idle iowait irq softirq steal ...", then "cpuN ..." lines.
    char* p = text_.data();
    while (std::strncmp(p, "cpu", 3) == 0) {
      p += 3;
      std::size_t slot = 0;
      if (*p != ' ') slot = 1 + std::strtoul(p, &p, 10);
      std::uint64_t v[8] = {};
      for (std::uint64_t& x : v) x = std::strtoull(p, &p, 10);
      if (slot < s.ticks.size()) s.ticks[slot] = Ticks{v[5], v[6], v[7]};
      p = std::strchr(p, '\n');
      if (p == nullptr) break;
      ++p;
    }
  }
  double ms(std::uint64_t from, std::uint64_t to) const {
    return static_cast<double>(to - from) * tick_ms_;
  }

 private:
  int fd_;
  double tick_ms_ = 10.0;
  std::array<char, 1 << 16> text_{};
};

double usage_ms(const rusage& u) {
  const auto ms = [](const timeval& t) {
    return static_cast<double>(t.tv_sec) * 1000.0 + static_cast<double>(t.tv_usec) / 1000.0;
  };
  return ms(u.ru_utime) + ms(u.ru_stime);
}

struct Row {
  std::string outcome = "held";
  bool fifo = false;
  std::uint64_t output_empty = 0;
  std::uint64_t discontinuities = 0;
  std::uint64_t dropped = 0;
  double latency_5s = -1.0, latency_30s = -1.0, latency_end = -1.0;  // ms
  double held_ms = 0.0;
  double settle_s = -1.0;  // -1: never within 50 ppm
  std::vector<double> dry_at;  // seconds after readiness of the first empty outputs
  std::int32_t render_target = 0;
  std::int32_t guard = 0;
  std::int32_t guard_end = 0;
  std::uint64_t gaps = 0;  // audible: ticks of the listening output short of frames, merged
  std::uint64_t raises = 0;
  std::uint64_t lowerings = 0;
  std::vector<double> held_samples;  // ms, every 100 ms after readiness
  double held_qualified_ms = 0.0;    // the held delay with the qualified guard
  host::PassTimings timings;
  double slow_ms = 5.0;         // the slow passes' threshold
  std::uint64_t slow_total = 0;  // all of them; the first kSlowKept are kept
  static constexpr std::size_t kSlowKept = 4096;
  std::vector<SlowPass> slow;
};

double median(std::vector<double> v) {
  if (v.empty()) return 0.0;
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

// Busy loops beside the run, at normal priority.
class Load {
 public:
  explicit Load(int n) {
    for (int i = 0; i < n; ++i) {
      threads_.emplace_back([this] {
        std::uint64_t x = 1;
        while (!stop_.load(std::memory_order_relaxed)) x = x * 6364136223846793005ull + 1;
        sink_.fetch_add(x, std::memory_order_relaxed);
      });
    }
  }
  ~Load() {
    stop_.store(true);
    for (std::thread& t : threads_) t.join();
  }

 private:
  std::atomic<bool> stop_{false};
  std::atomic<std::uint64_t> sink_{0};
  std::vector<std::thread> threads_;
};

double seconds_since(std::chrono::steady_clock::time_point t) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t).count();
}

// Glitches of the listening output after readiness; those within two periods of the last
// one are the same gap.
std::uint64_t audible_gaps(const sim::AudioSystem& system, const std::wstring& listening,
                           std::int64_t ready_hns, std::int64_t render_period, double rate) {
  std::uint64_t gaps = 0;
  std::int64_t last_glitch = -1;
  const std::int64_t merge_hns = 2 * 10'000'000ll * render_period / static_cast<std::int64_t>(rate);
  for (const sim::Glitch& g : system.glitches(listening)) {
    if (ready_hns == 0 || g.time_hns < ready_hns) continue;
    if (last_glitch < 0 || g.time_hns - last_glitch > merge_hns) ++gaps;
    last_glitch = g.time_hns;
  }
  return gaps;
}

// The step of a pass (keep-alive to drift control) that took longest.
host::PassStep longest_step(const host::PassTimings::Pass& p) {
  std::size_t best = static_cast<std::size_t>(host::PassStep::keep_alive);
  for (std::size_t s = best; s < host::PassTimings::kSteps; ++s) {
    if (p.us[s] > p.us[best]) best = s;
  }
  return static_cast<host::PassStep>(best);
}

std::string step_text(host::PassStep step, double ms) {
  char text[64];
  std::snprintf(text, sizeof text, "%s %.2f", host::kPassStepNames[static_cast<std::size_t>(step)],
                ms);
  return text;
}

std::string longest_step_text(const host::PassTimings::Pass& p) {
  const host::PassStep step = longest_step(p);
  return step_text(step, p.us[static_cast<std::size_t>(step)] / 1000.0);
}

// Whether the pass just timed reached the threshold; if so, what the machine said across it
// (from `before` to `after`).
void note_slow_pass(const MachineProbe& probe, const MachineProbe::Sample& before,
                    const MachineProbe::Sample& after, double since_ready, Row& row) {
  const host::PassTimings::Pass& p = row.timings.last;
  const double pass_ms = p.us[static_cast<std::size_t>(host::PassStep::pass)] / 1000.0;
  const double late_ms = p.us[static_cast<std::size_t>(host::PassStep::lateness)] / 1000.0;
  if (pass_ms < row.slow_ms && late_ms < row.slow_ms) return;
  ++row.slow_total;
  if (row.slow.size() >= Row::kSlowKept) return;
  SlowPass s;
  s.at_s = since_ready;
  s.pass_ms = pass_ms;
  s.late_ms = late_ms;
  s.step = late_ms > pass_ms ? host::PassStep::lateness : longest_step(p);
  s.step_ms = p.us[static_cast<std::size_t>(s.step)] / 1000.0;
  s.cpu_ms = usage_ms(after.usage) - usage_ms(before.usage);
  s.nvcsw = after.usage.ru_nvcsw - before.usage.ru_nvcsw;
  s.nivcsw = after.usage.ru_nivcsw - before.usage.ru_nivcsw;
  s.minflt = after.usage.ru_minflt - before.usage.ru_minflt;
  s.majflt = after.usage.ru_majflt - before.usage.ru_majflt;
  s.cpu_before = before.cpu;
  s.cpu_after = after.cpu;
  const auto slot = static_cast<std::size_t>(after.cpu + 1);
  if (after.cpu >= 0 && slot < after.ticks.size() && slot < before.ticks.size()) {
    s.steal_ms = probe.ms(before.ticks[slot].steal, after.ticks[slot].steal);
    s.irq_ms = probe.ms(before.ticks[slot].irq, after.ticks[slot].irq);
    s.softirq_ms = probe.ms(before.ticks[slot].softirq, after.ticks[slot].softirq);
  }
  if (!before.ticks.empty() && !after.ticks.empty()) {
    s.all_steal_ms = probe.ms(before.ticks[0].steal, after.ticks[0].steal);
    s.all_irq_ms = probe.ms(before.ticks[0].irq + before.ticks[0].softirq,
                            after.ticks[0].irq + after.ticks[0].softirq);
  }
  row.slow.push_back(std::move(s));
}

void run_once(const Setup& setup, int load, double seconds, const fs::path& dir, Row& row) {
  sim::EndpointSpec v = base(kVirtual);
  sim::EndpointSpec l = base(kListening);
  v.clock.ppm = setup.ppm;
  v.source.kind = sim::SourceKind::Sine;
  v.source.frequency_hz = 1000.0;
  v.source.amplitude = 0.5;
  setup.shape(v, l);
  const std::shared_ptr<sim::AudioSystem> system =
      sim::Builder().endpoint(v).endpoint(l).default_device(0, v.id).trace(false).build();
  system->install();
  struct Uninstall {
    ~Uninstall() { sim::AudioSystem::uninstall(); }
  } uninstall;

  const std::wstring folder = platform::from_utf8((dir / "ffmpeg").string());
  const std::vector<std::uint8_t> graph =
      corvane::graphkit::serialize(bench::headphone(48000, 4096));
  const host::KernelHandle stop_event(win::CreateEventW(nullptr, win::TRUE, win::FALSE, nullptr));
  const host::KernelHandle alive(win::CreateEventW(nullptr, win::TRUE, win::FALSE, nullptr));
  const std::string control = (dir / "control").string();
  const Load busy(load);
  host::HostCore h;
  h.start_runtime(graph, control);
  h.open(v.id.c_str(), l.id.c_str(), 3, 3, folder.c_str());
  platform::clear_system_call_log();
  h.mmcss.task = host::join_mmcss_main();
  for (const std::string& line : platform::system_call_log()) {
    if (line.find("AvSetMmThreadPriority") != std::string::npos)
      row.fifo = line.find(" SCHED_FIFO ") != std::string::npos;
  }
  h.qualify(graph, folder.c_str(), l.id.c_str(), stop_event.handle, alive.handle);
  h.prepare_transport();
  row.render_target = h.fitted.derived.render_target;
  row.guard = h.fitted.derived.scheduling_guard;
  const host::HostEndpoints& e = h.endpoints;
  h.observer.status = h.transport_status(v.id.c_str(), control);
  host::TransportStatus* status = h.observer.status.get();
  if (!std::getenv("SOAK_NO_OBSERVER")) {
    h.observer.thread.start([status] { host::run_volume_observer(*status); });
  }

  const std::string ready = (dir / "ready").string();
  host::TransportLoop loop =
      h.loop(stop_event.handle, alive.handle, ready, &h.observer.status->report);
  loop.timings = &row.timings;
  loop.prepare();
  const auto begin = std::chrono::steady_clock::now();
  std::chrono::steady_clock::time_point ready_at{};
  std::int64_t ready_hns = 0;
  double last_outside = 0.0;
  bool within = false;
  const double rate = h.fitted.record.rate;
  const auto latency_ms = [&] { return h.counters.latency_us.load() / 1000.0; };
  row.held_samples.reserve(static_cast<std::size_t>(seconds * 10.0) + 16);
  double next_held = 0.0;
  if (const char* slow = std::getenv("SOAK_SLOW_MS")) row.slow_ms = std::atof(slow);
  row.slow.reserve(Row::kSlowKept);
  MachineProbe probe;
  MachineProbe::Sample before = probe.sample();
  MachineProbe::Sample after = probe.sample();
  try {
    while (seconds_since(begin) < seconds && loop.pass()) {
      probe.take(after);
      if (!loop.state.started()) {
        std::swap(before, after);
        continue;
      }
      if (ready_at == std::chrono::steady_clock::time_point{}) {
        ready_at = std::chrono::steady_clock::now();
        ready_hns = host::counter_now_hns();
      }
      const double since = seconds_since(ready_at);
      note_slow_pass(probe, before, after, since, row);
      std::swap(before, after);
      if (h.counters.output_empty.load() > row.dry_at.size() && row.dry_at.size() < 32) {
        row.dry_at.push_back(since);
      }
      const double target = h.drift.phase_target.load();
      if (since >= next_held && target != 0.0) {
        const double guard_above =
            loop.state.live.scheduling_guard - h.fitted.derived.scheduling_guard;
        if (row.held_samples.empty()) {
          row.held_qualified_ms = (target - guard_above) * 1000.0 / rate;
        }
        if (row.held_samples.size() < row.held_samples.capacity())
          row.held_samples.push_back(target * 1000.0 / rate);
        next_held = since + 0.1;
      }
      if (row.latency_5s < 0.0 && since >= 5.0) row.latency_5s = latency_ms();
      if (row.latency_30s < 0.0 && since >= 30.0) row.latency_30s = latency_ms();
      const bool near = std::abs(h.drift.drift_ppm.load() - setup.ppm) <= 50.0;
      if (!near) last_outside = since;
      within = within || near;
    }
  } catch (const host::HostError& error) {
    row.outcome = error.what();
  }
  row.latency_end = latency_ms();
  row.output_empty = h.counters.output_empty.load();
  row.discontinuities = h.counters.discontinuities.load();
  row.dropped = loop.state.dropped;
  row.raises = loop.state.guard.raises();
  row.lowerings = loop.state.guard.lowerings();
  row.guard_end = loop.state.live.scheduling_guard;
  row.held_ms = h.drift.phase_target.load() * 1000.0 / rate;
  row.settle_s = within ? last_outside : -1.0;
  h.stop_streams();
  row.gaps = audible_gaps(*system, l.id, ready_hns, e.render_period, rate);
}

// Runs of one set-up under one load.
struct Plan {
  const Setup* setup;
  int load;
  double seconds;
  int runs;
};

// The runs the command line asks for (see the head of this file).
std::vector<Plan> plans_from(int argc, char** argv) {
  std::vector<Plan> plans;
  if (argc > 1 && std::string(argv[1]) == "goals") {
    plans = {{&kSetups[0], 0, 600.0, 1}, {&kSetups[0], 6, 600.0, 1}, {&kSetups[1], 0, 60.0, 4}};
  } else {
    const double seconds = argc > 1 ? std::atof(argv[1]) : 30.0;
    const int runs = argc > 2 ? std::max(std::atoi(argv[2]), 1) : 1;
    const std::string filter = argc > 3 ? argv[3] : "";
    std::vector<int> loads = {0, 6};
    if (argc > 4) {
      loads.clear();
      std::stringstream list(argv[4]);
      for (std::string word; std::getline(list, word, ',');)
        loads.push_back(std::atoi(word.c_str()));
    }
    for (const Setup& setup : kSetups) {
      if (!filter.empty() && std::string(setup.name).find(filter) == std::string::npos) continue;
      for (const int load : loads) plans.push_back({&setup, load, seconds, runs});
    }
  }
  return plans;
}

// The slow passes of a run: how many, how many of them the machine explains by each cause,
// and the longest of them one by one.
void print_slow_passes(const Row& r) {
  std::size_t switched = 0, faulted = 0, major = 0, stolen = 0, interrupted = 0, idle = 0;
  for (const SlowPass& s : r.slow) {
    switched += s.nivcsw > 0;
    faulted += s.minflt + s.majflt > 0;
    major += s.majflt > 0;
    stolen += s.steal_ms > 0.0;
    interrupted += s.irq_ms + s.softirq_ms > 0.0;
    idle += s.cpu_ms < 0.5 * std::max(s.pass_ms, s.late_ms);
  }
  std::printf("%28s slow passes (>= %.1f ms) %llu: with involuntary switches %zu, page faults %zu "
              "(major %zu), steal on its processor %zu, interrupts %zu; processor time under "
              "half the pass %zu\n",
              "", r.slow_ms, static_cast<unsigned long long>(r.slow_total), switched, faulted,
              major, stolen, interrupted, idle);
  if (r.slow.empty()) return;
  std::vector<const SlowPass*> longest;
  for (const SlowPass& s : r.slow) longest.push_back(&s);
  std::sort(longest.begin(), longest.end(), [](const SlowPass* a, const SlowPass* b) {
    return std::max(a->pass_ms, a->late_ms) > std::max(b->pass_ms, b->late_ms);
  });
  longest.resize(std::min<std::size_t>(longest.size(), 24));
  std::printf("%28s %8s %7s %7s %-20s %6s %5s %5s %5s %5s %7s %6s %6s %6s %6s %6s\n", "", "at_s",
              "pass", "late", "step", "cpu", "vcsw", "ivcsw", "minf", "majf", "procs", "steal",
              "irq", "sirq", "steal*", "irq*");
  for (const SlowPass* s : longest) {
    char procs[16];
    std::snprintf(procs, sizeof procs, "%d>%d", s->cpu_before, s->cpu_after);
    std::printf("%28s %8.2f %7.2f %7.2f %-20s %6.2f %5ld %5ld %5ld %5ld %7s %6.0f %6.0f %6.0f "
                "%6.0f %6.0f\n",
                "", s->at_s, s->pass_ms, s->late_ms, step_text(s->step, s->step_ms).c_str(),
                s->cpu_ms, s->nvcsw,
                s->nivcsw, s->minflt, s->majflt, procs, s->steal_ms, s->irq_ms, s->softirq_ms,
                s->all_steal_ms, s->all_irq_ms);
  }
}

// One run's table row and the lines under it.
void print_row(const Setup& setup, int load, double seconds, const Row& r) {
  const host::TimingHistogram& late = r.timings[host::PassStep::lateness];
  const host::PassTimings::Pass& worst = r.timings.longest[0];
  std::printf(
      "%-8s %4d %4s %5llu %5llu %7llu %7.2f %7.2f %7.2f %7.2f %7.1f %6.2f %6.2f %6.2f "
      "%6.2f %-20s %s\n",
      setup.name, load, r.fifo ? "yes" : "no",
      static_cast<unsigned long long>(r.output_empty),
      static_cast<unsigned long long>(r.discontinuities),
      static_cast<unsigned long long>(r.dropped), r.latency_5s, r.latency_30s,
      r.latency_end, r.held_ms, r.settle_s, late.percentile(0.99) / 1000.0,
      late.percentile(0.999) / 1000.0, late.max_us / 1000.0,
      worst.us[static_cast<std::size_t>(host::PassStep::pass)] / 1000.0,
      longest_step_text(worst).c_str(), r.outcome.c_str());
  std::fflush(stdout);
  std::printf("%28s %.0f s, render_target=%d guard=%d..%d", "", seconds, r.render_target,
              r.guard, r.guard_end);
  for (const host::PassStep step : {host::PassStep::interval, host::PassStep::wait,
                                    host::PassStep::pass,
                                    host::PassStep::graph, host::PassStep::capture}) {
    const host::TimingHistogram& hist = r.timings[step];
    std::printf("  %s %.2f/%.2f/%.2f", host::kPassStepNames[static_cast<std::size_t>(step)],
                hist.percentile(0.99) / 1000.0, hist.percentile(0.999) / 1000.0,
                hist.max_us / 1000.0);
  }
  std::printf(" ms\n");
  const double held_max =
      r.held_samples.empty()
          ? 0.0
          : *std::max_element(r.held_samples.begin(), r.held_samples.end());
  const double held_median = median(r.held_samples);
  std::printf("%28s dry outputs %llu, audible gaps %llu, guard raises %llu, lowerings %llu, "
              "held delay median %.2f ms, max %.2f ms, qualified %.2f ms (median %.2fx)\n",
              "", static_cast<unsigned long long>(r.output_empty),
              static_cast<unsigned long long>(r.gaps),
              static_cast<unsigned long long>(r.raises),
              static_cast<unsigned long long>(r.lowerings), held_median, held_max,
              r.held_qualified_ms,
              r.held_qualified_ms > 0.0 ? held_median / r.held_qualified_ms : 0.0);
  if (!r.dry_at.empty()) {
    std::printf("%28s empty outputs at", "");
    double closest = -1.0;
    for (std::size_t i = 0; i < r.dry_at.size(); ++i) {
      std::printf(" %.2f", r.dry_at[i]);
      const double gap = i > 0 ? r.dry_at[i] - r.dry_at[i - 1] : -1.0;
      if (gap >= 0.0 && (closest < 0.0 || gap < closest)) closest = gap;
    }
    std::printf(" s after readiness");
    if (closest >= 0.0) std::printf(" (closest two %.2f s apart)", closest);
    std::printf("\n");
  }
  print_slow_passes(r);
  std::fflush(stdout);
}

// Each run's longest passes and latest wakes, step by step.
void print_passes(const std::vector<std::pair<std::string, host::PassTimings>>& kept) {
  for (const bool by_lateness : {false, true}) {
    std::printf("\n%s, ms (at: seconds of the counter)\n%-24s %10s",
                by_lateness ? "latest wakes" : "longest passes", "run", "at");
    for (std::size_t s = 0; s < host::PassTimings::kSteps; ++s)
      std::printf(" %10s", host::kPassStepNames[s]);
    std::printf("\n");
    for (const auto& [name, t] : kept) {
      for (std::size_t k = 0; k < 3; ++k) {
        const host::PassTimings::Pass& p = by_lateness ? t.latest[k] : t.longest[k];
        std::printf("%-24s %10.3f", name.c_str(), p.at_s);
        for (std::size_t s = 0; s < host::PassTimings::kSteps; ++s)
          std::printf(" %10.3f", p.us[s] / 1000.0);
        std::printf("\n");
      }
    }
  }
}

}  // namespace

int main(int argc, char** argv) {
  const std::vector<Plan> plans = plans_from(argc, argv);
  const fs::path dir = fs::temp_directory_path() / ("corvane-soak-" + std::to_string(::getpid()));
  fs::remove_all(dir);
  if (!corvane::testsupport::link_resampler_libraries_into(dir / "ffmpeg").empty()) {
    std::printf("the resampler libraries are not installed\n");
    return 1;
  }
  std::printf("%u processors\n", std::thread::hardware_concurrency());
  std::printf("%-8s %4s %4s %5s %5s %7s %7s %7s %7s %7s %7s %6s %6s %6s %6s %-20s %s\n", "setup",
              "load", "fifo", "empty", "disc", "dropped", "lat5s", "lat30s", "lat_end", "held",
              "ppm50s", "p99", "p99.9", "max", "pass", "longest step", "route");
  std::vector<std::pair<std::string, host::PassTimings>> kept;
  for (const Plan& plan : plans) {
    const Setup& setup = *plan.setup;
    const int load = plan.load;
    const double seconds = plan.seconds;
    for (int run = 0; run < plan.runs; ++run) {
      auto row = std::make_unique<Row>();
      try {
        run_once(setup, load, seconds, dir, *row);
      } catch (const std::exception& error) {
        row->outcome = error.what();
      }
      print_row(setup, load, seconds, *row);
      char name[64];
      std::snprintf(name, sizeof name, "%s load %d run %d", setup.name, load, run + 1);
      kept.emplace_back(name, row->timings);
    }
  }
  print_passes(kept);
  fs::remove_all(dir);
  return 0;
}
