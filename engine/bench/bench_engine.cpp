// Engine benchmark: real-time factor of process_frame for named graph shapes,
// and the tail convolution against zita-convolver on one FIR set. Google
// Benchmark runs first; then a side-by-side run in this process measures
// thread CPU time and prints the summary table.
#include <benchmark/benchmark.h>
#include <time.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "graphkit/graph_shapes.h"
#include "graphkit/graph_recipes.h"
#include "graphkit/loaded_engine.h"

#if CORVANE_HAVE_ZITA
#include <zita-convolver.h>
#endif

namespace {

using corvane::graphkit::EnginePtr;
using corvane::graphkit::load_engine;

// Frames per block; every count of blocks and every rate counter below is in these units.
constexpr int kBlock = 128;
// Length of the cycled noise in frames, 16384.
constexpr int kSignalFrames = 1 << 14;

// Noise at about -20 dBFS, cycled.
struct Signal {
  int channels;
  std::vector<float> data;
  // Samples are interleaved, channels per frame; seed 1234 gives every run and every engine the
  // same noise.
  explicit Signal(int ch) : channels(ch), data(static_cast<std::size_t>(ch) * kSignalFrames) {
    corvane::graphkit::Noise n(1234);
    for (float& v : data) v = n.next(0.17f);
  }
  // The position k keeps growing across calls and wraps here: with 2 channels, k = 16385 points at
  // offset 2.
  const float* frame(long long k) const {
    return data.data() +
           static_cast<std::size_t>(k % kSignalFrames) * static_cast<std::size_t>(channels);
  }
};

// CPU time of the calling thread alone, so time spent waiting or in other threads does not count.
double thread_cpu_seconds() {
  timespec t{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) + 1e-9 * static_cast<double>(t.tv_nsec);
}

// Runs `blocks` blocks of 128 frames through the engine.
void run_frames(corvane::GraphEngine& e, const Signal& s, std::vector<float>& out, long long& pos,
                int blocks) {
  for (int b = 0; b < blocks; ++b)
    for (int k = 0; k < kBlock; ++k) e.process_frame(s.frame(pos++), out.data(), false);
}

#if CORVANE_HAVE_ZITA
// zita-convolver with uniform 128-frame partitions over the same four kernels.
class Zita {
 public:
  bool ok = false;
  // Two inputs, two outputs, up to 32768 taps, with 128 frames as quantum and as both smallest and
  // largest partition, hence uniform partitions; any failing step returns with ok still false.
  Zita() {
    const auto kernels = bench::zita_fir_set();
    conv_.set_options(Convproc::OPT_FFTW_MEASURE);
    if (conv_.configure(2, 2, 32768, kBlock, kBlock, kBlock, 1.0f) != 0) return;
    // The four kernels of the 2x2 matrix, each with its own input and output.
    const int paths[4][2] = {{0, 0}, {1, 0}, {0, 1}, {1, 1}};  // (input, output) of kernels 0..3
    for (int k = 0; k < 4; ++k) {
      // impdata_create reads a float array, so each kernel is copied into one first.
      std::vector<float> f(kernels[k].begin(), kernels[k].end());
      if (conv_.impdata_create(paths[k][0], paths[k][1], 1, f.data(), 0, 32768) != 0) return;
    }
    // ok is set only here, so the destructor stops only a convolver that started.
    if (conv_.start_process(0, 0) != 0) return;
    ok = true;
  }
  ~Zita() {
    if (ok) conv_.stop_process();
    conv_.cleanup();
  }
  // Feeds the first two channels of the next 128 frames and runs one convolution step; reading one
  // output sample keeps the work from being optimised away.
  void block(const Signal& s, long long& pos) {
    float* in0 = conv_.inpdata(0);
    float* in1 = conv_.inpdata(1);
    for (int k = 0; k < kBlock; ++k) {
      const float* f = s.frame(pos++);
      in0[k] = f[0];
      in1[k] = f[1];
    }
    conv_.process(true);
    benchmark::DoNotOptimize(conv_.outdata(0)[0] + conv_.outdata(1)[0]);
  }

 private:
  Convproc conv_;
};
#endif

// kIsRate divides by elapsed time: 1e6 iterations in 1 s give 1.28e8 frames_per_s and, at 48000,
// an rt_factor of about 2667.
void set_counters(benchmark::State& state, int rate) {
  const double frames = static_cast<double>(state.iterations()) * kBlock;
  state.counters["frames_per_s"] = benchmark::Counter(frames, benchmark::Counter::kIsRate);
  state.counters["rt_factor"] = benchmark::Counter(frames / rate, benchmark::Counter::kIsRate);
}

// Sixteen warm-up blocks run untimed; each timed iteration is then one 128-frame block of
// process_frame.
void bm_process_frame(benchmark::State& state, const bench::Shape& shape) {
  EnginePtr e = load_engine(shape.graph);
  if (!e) {
    state.SkipWithError("description rejected by the loader");
    return;
  }
  const Signal s(shape.graph.inputs);
  std::vector<float> out(shape.graph.outputs);
  long long pos = 0;
  run_frames(*e, s, out, pos, 16);  // warm up
  for (auto _ : state) {
    run_frames(*e, s, out, pos, 1);
    benchmark::DoNotOptimize(out.data());
  }
  set_counters(state, shape.rate);
}

// The 300 fill blocks are 38400 frames, more than the 32768 taps; each timed iteration counts as
// one 128-frame block.
void bm_engine_tail(benchmark::State& state) {
  EnginePtr e = load_engine(bench::fir_only(48000));
  const Signal s(2);
  std::vector<float> out(2);
  long long pos = 0;
  run_frames(*e, s, out, pos, 300);  // fill the frequency-domain delay line
  for (auto _ : state) {
    e->convolve_block();
    benchmark::DoNotOptimize(e->output_block[0][0]);
  }
  set_counters(state, 48000);
}

// Same fill as the tail benchmark, but the timed block is the whole per-frame path around the
// convolution.
void bm_engine_fir_path(benchmark::State& state) {
  EnginePtr e = load_engine(bench::fir_only(48000));
  const Signal s(2);
  std::vector<float> out(2);
  long long pos = 0;
  run_frames(*e, s, out, pos, 300);
  for (auto _ : state) {
    run_frames(*e, s, out, pos, 1);
    benchmark::DoNotOptimize(out.data());
  }
  set_counters(state, 48000);
}

#if CORVANE_HAVE_ZITA
// Gets the same 300 fill blocks as the engine runs, so both are timed with full delay lines.
void bm_zita(benchmark::State& state) {
  Zita z;
  if (!z.ok) {
    state.SkipWithError("zita-convolver set-up failed");
    return;
  }
  const Signal s(2);
  long long pos = 0;
  for (int k = 0; k < 300; ++k) z.block(s, pos);
  for (auto _ : state) z.block(s, pos);
  set_counters(state, 48000);
}
#endif

// --- side-by-side run -------------------------------------------------------

struct Row {
  std::string shape;
  int rate;
  std::string note;  // set when the shape could not run
  // A negative zita_ratio means no comparison; print_table then shows "-".
  double fps = 0, rtf = 0, zita_ratio = -1;
};

// CPU seconds per second of audio for `what`, over at least `min_cpu` seconds.
template <class F>
double cpu_per_audio_second(F&& what, int rate, double min_cpu) {
  // Chunks double from 8 to at most 4096 calls, keeping clock reads few while bounding the
  // overshoot of min_cpu to one chunk; each call counts as one 128-frame block.
  long long blocks = 0;
  double spent = 0;
  int chunk = 8;
  while (spent < min_cpu) {
    const double t0 = thread_cpu_seconds();
    for (int k = 0; k < chunk; ++k) what();
    spent += thread_cpu_seconds() - t0;
    blocks += chunk;
    chunk = std::min(chunk * 2, 4096);
  }
  // 0.2 CPU s over 75000 blocks at 48000 is 200 s of audio, giving 0.001.
  return spent / (static_cast<double>(blocks) * kBlock / rate);
}

// Best of `rounds` measurements: on a shared machine the least disturbed
// round is the closest to the code's own cost.
constexpr int kRounds = 5;

// Each accepted shape gets 16 warm-up blocks, then five rounds of min_cpu/5 CPU seconds each; the
// cheapest round counts.
std::vector<Row> side_by_side(double min_cpu) {
  std::vector<Row> rows;
  for (const bench::Shape& shape : bench::shapes()) {
    Row r{shape.name, shape.rate, ""};
    EnginePtr e = load_engine(shape.graph);
    if (!e) {
      r.note = "rejected by the loader (over the FIR cost limit)";
      rows.push_back(r);
      continue;
    }
    const Signal s(shape.graph.inputs);
    std::vector<float> out(shape.graph.outputs);
    long long pos = 0;
    run_frames(*e, s, out, pos, 16);
    // 1e300 marks no measurement yet.
    double best = 1e300;
    for (int round = 0; round < kRounds; ++round)
      best = std::min(best, cpu_per_audio_second([&] { run_frames(*e, s, out, pos, 1); },
                                                 shape.rate, min_cpu / kRounds));
    // A best of 0.002 CPU s per audio second gives rt factor 500 and, at 48000, 24,000,000
    // frames/s.
    r.rtf = 1.0 / best;
    r.fps = r.rtf * shape.rate;
    rows.push_back(r);
  }

  // The zita comparison: engine and zita alternate round by round so both
  // see the same machine state.
  Row tail{"tail 2x2 4 x 32768 taps (convolve_block)", 48000, ""};
  Row path{"FIR path 2x2 4 x 32768 taps (process_frame)", 48000, ""};
  Row zita_row{"zita-convolver 2x2 4 x 32768, 128-frame partitions", 48000, ""};
  EnginePtr e = load_engine(bench::fir_only(48000));
  const Signal s(2);
  std::vector<float> out(2);
  long long pos = 0;
  run_frames(*e, s, out, pos, 300);
  // A time still at 1e300 after the rounds means that path was not measured.
  double et = 1e300, pt = 1e300, zt = 1e300;
  const double share = min_cpu / kRounds;
#if CORVANE_HAVE_ZITA
  Zita z;
  long long zpos = 0;
  if (z.ok) {
    for (int k = 0; k < 300; ++k) z.block(s, zpos);
    // Within each round the engine tail, the engine path and zita run one after another.
    for (int round = 0; round < kRounds; ++round) {
      et = std::min(et, cpu_per_audio_second([&] { e->convolve_block(); }, 48000, share));
      pt =
          std::min(pt, cpu_per_audio_second([&] { run_frames(*e, s, out, pos, 1); }, 48000, share));
      zt = std::min(zt, cpu_per_audio_second([&] { z.block(s, zpos); }, 48000, share));
    }
  } else {
    zita_row.note = "zita-convolver set-up failed";
  }
#else
  zita_row.note = "built without zita-convolver";
#endif
  // Without a zita measurement the two engine rows are timed on their own, with the same share per
  // round.
  if (zt == 1e300) {
    for (int round = 0; round < kRounds; ++round) {
      et = std::min(et, cpu_per_audio_second([&] { e->convolve_block(); }, 48000, share));
      pt =
          std::min(pt, cpu_per_audio_second([&] { run_frames(*e, s, out, pos, 1); }, 48000, share));
    }
  }
  // Each measured row gets its rates and, when zita was timed, its cost over zita's: t = 0.001
  // against zt = 0.002 gives 0.5, and zita's own row reads 1.
  for (auto [row, t] : {std::pair{&tail, et}, std::pair{&path, pt}, std::pair{&zita_row, zt}}) {
    if (t == 1e300) continue;
    row->rtf = 1.0 / t;
    row->fps = row->rtf * 48000;
    if (zt != 1e300) row->zita_ratio = t / zt;
  }
  rows.push_back(tail);
  rows.push_back(path);
  rows.push_back(zita_row);
  return rows;
}

// A row with a note prints its name, rate and note in place of the numbers.
void print_table(const std::vector<Row>& rows) {
  std::printf(
      "\nSide-by-side, one core, thread CPU time, best of %d rounds\n"
      "(real-time factor = seconds of audio per CPU second)\n",
      kRounds);
  std::printf("%-52s %7s %15s %12s %13s\n", "shape", "rate", "frames/s", "rt factor",
              "ratio to zita");
  for (const Row& r : rows) {
    if (!r.note.empty()) {
      std::printf("%-52s %7d  %s\n", r.shape.c_str(), r.rate, r.note.c_str());
      continue;
    }
    char ratio[32] = "-";
    if (r.zita_ratio >= 0) std::snprintf(ratio, sizeof ratio, "%.3f", r.zita_ratio);
    std::printf("%-52s %7d %15.0f %12.1f %13s\n", r.shape.c_str(), r.rate, r.fps, r.rtf, ratio);
  }
  std::fflush(stdout);
}

}  // namespace

// Both options are taken out here; every other argument, argv[0] included, goes to Google
// Benchmark in its original order.
int main(int argc, char** argv) {
  // --table-only skips the Google Benchmark runs; --min-cpu=S sets the CPU
  // seconds spent on each row of the side-by-side run (default 1).
  bool table_only = false;
  double min_cpu = 1.0;
  std::vector<char*> rest;
  for (int i = 0; i < argc; ++i) {
    if (std::strcmp(argv[i], "--table-only") == 0) {
      table_only = true;
    } else if (std::strncmp(argv[i], "--min-cpu=", 10) == 0) {
      // A value that does not parse reads as 0 and becomes the 0.01 floor.
      min_cpu = std::max(0.01, std::atof(argv[i] + 10));
    } else {
      rest.push_back(argv[i]);
    }
  }
  static const std::vector<bench::Shape> all = bench::shapes();
  if (!table_only) {
    for (const bench::Shape& shape : all)
      benchmark::RegisterBenchmark(
          ("process_frame/" + shape.name + "/" + std::to_string(shape.rate)).c_str(),
          bm_process_frame, shape);
    benchmark::RegisterBenchmark("tail_32768/engine_convolve_block", bm_engine_tail);
    benchmark::RegisterBenchmark("tail_32768/engine_process_frame", bm_engine_fir_path);
#if CORVANE_HAVE_ZITA
    benchmark::RegisterBenchmark("tail_32768/zita_convolver", bm_zita);
#endif
    int n = static_cast<int>(rest.size());
    benchmark::Initialize(&n, rest.data());
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
  }
  // The side-by-side table runs in every case, after the Google Benchmark runs when those are not
  // skipped.
  print_table(side_by_side(min_cpu));
  return 0;
}
