// Engine frame benchmark for both targets: nanoseconds per frame of
// process_block for the benchmark's graph shapes (the fastest 1024 frames of
// a few passes, in blocks of 128 frames by default) and a hash of the output
// of one more pass. Built in the Linux and the Windows tree alike, with no
// benchmark library, so the two time the same loop; tools/bench_targets.py
// puts them side by side.
//
//   corvane_engine_frames [--frames=N] [--passes=P] [--only=TEXT] [--block=B] [--frame]
//                         [--graphs=DIR]
//
// --block: frames per process_block call (1 to 1024);
// --frame: process_frame frame by frame instead. The hash does not depend on
// either.
// Prints one line per shape: name, ns/frame and output hash, tab-separated,
// after a line naming the instruction-set level in use. With --graphs, each
// shape's description is read from DIR/<n>.cvg (the n-th shape, from 0) when
// that file exists and written there otherwise, so that programs built for
// two targets run the same descriptions (the filter designs use each
// target's C library).
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "graphkit/graph_shapes.h"
#include "engine/simd_level.h"
#include "graphkit/graph_recipes.h"
#include "graphkit/loaded_engine.h"

namespace {

constexpr int kBlock = 128;
constexpr long long kSignalFrames = 1 << 14;
constexpr long long kChunk = 8;  // blocks timed together

struct Case {
  std::string name;
  corvane::graphkit::GraphDescription graph;
};

// The Google Benchmark program's shapes, the tail convolution alone, the
// biquads alone and the shapes of the comparison with other engines.
std::vector<Case> cases() {
  std::vector<Case> v;
  for (bench::Shape& s : bench::shapes())
    v.push_back({s.name + " @" + std::to_string(s.rate), std::move(s.graph)});
  v.push_back({"tail 2x2 4 x 32768 taps @48000", bench::fir_only(48000)});
  corvane::graphkit::GraphDescription b = corvane::graphkit::GraphDescription::simple(2, 2);
  b.sample_rate = 48000;
  bench::add_biquads(b, 8);
  v.push_back({"biquads 2x2 32 sections @48000", b});
  // The shapes of the comparison with other convolution engines.
  v.push_back({"FIR 2x2 4 x 8192 taps @48000", bench::fir_2x2(48000, 8192)});
  v.push_back({"8 biquads per channel, FIR 2x2 4 x 8192 taps @48000",
               bench::biquads_then_fir(48000, 8, 8192)});
  v.push_back({"16 biquads per channel @48000", bench::biquads_then_fir(48000, 16, 0)});
  return v;
}

// The description of `c` as written in `folder` (empty: none), or written
// there first.
std::vector<std::uint8_t> description(const Case& c, int index, const std::string& folder) {
  std::vector<std::uint8_t> bytes = corvane::graphkit::serialize(c.graph);
  if (folder.empty()) return bytes;
  const std::string path = folder + "/" + std::to_string(index) + ".cvg";
  std::ifstream in(path, std::ios::binary);
  if (in) return std::vector<std::uint8_t>(std::istreambuf_iterator<char>(in), {});
  std::ofstream out(path, std::ios::binary);
  out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
  return bytes;
}

struct Options {
  long long frames = 96000;
  int passes = 7;
  const char* only = "";  // runs the shapes whose names hold this text
  long long block = kBlock;
  bool by_frame = false;
  std::string graphs;
};

Options parse_options(int argc, char** argv) {
  Options o;
  for (int i = 1; i < argc; ++i) {
    if (std::strncmp(argv[i], "--frames=", 9) == 0)
      o.frames = std::max(1024LL, std::atoll(argv[i] + 9));
    if (std::strncmp(argv[i], "--passes=", 9) == 0) o.passes = std::max(1, std::atoi(argv[i] + 9));
    if (std::strncmp(argv[i], "--only=", 7) == 0) o.only = argv[i] + 7;
    if (std::strncmp(argv[i], "--block=", 8) == 0)
      o.block = std::clamp(std::atoll(argv[i] + 8), 1LL, kChunk * kBlock);
    if (std::strcmp(argv[i], "--frame") == 0) o.by_frame = true;
    if (std::strncmp(argv[i], "--graphs=", 9) == 0) o.graphs = argv[i] + 9;
  }
  return o;
}

}  // namespace

int main(int argc, char** argv) {
  const Options options = parse_options(argc, argv);
  const long long frames = options.frames, block = options.block;
  const int passes = options.passes;
  const char* only = options.only;
  const bool by_frame = options.by_frame;
  const std::string& graphs = options.graphs;
  const long long blocks = frames / kBlock;
  std::printf("level\t%s\n", corvane::simd::name(corvane::simd::active()));
  const std::vector<Case> all = cases();
  for (int index = 0; index < static_cast<int>(all.size()); ++index) {
    const Case& c = all[static_cast<std::size_t>(index)];
    if (c.name.find(only) == std::string::npos) continue;
    corvane::graphkit::EnginePtr e = corvane::graphkit::load_engine(description(c, index, graphs));
    if (!e) {
      std::printf("%s\trejected\t-\n", c.name.c_str());
      continue;
    }
    const int ni = c.graph.inputs, no = c.graph.outputs;
    // Noise at about -20 dBFS, cycled.
    std::vector<float> in(static_cast<std::size_t>(ni) * kSignalFrames);
    corvane::graphkit::Noise noise(1234);
    for (float& x : in) x = noise.next(0.17f);
    std::vector<float> out(static_cast<std::size_t>(no) * static_cast<std::size_t>(block));
    long long pos = 0;
    std::uint64_t hash = 0;
    // `count` blocks of 128 frames, in calls of `block` frames.
    auto run = [&](long long count, bool hashed) {
      for (long long left = count * kBlock; left > 0;) {
        const long long at = pos % kSignalFrames;
        const long long n = std::min({block, left, kSignalFrames - at});
        const float* x = &in[static_cast<std::size_t>(at) * ni];
        if (by_frame) {
          for (long long k = 0; k < n; ++k)
            e->process_frame(x + k * ni, &out[static_cast<std::size_t>(k) * no], false);
        } else {
          e->process_block(x, out.data(), static_cast<int>(n), false);
        }
        pos += n;
        left -= n;
        if (!hashed) continue;
        for (long long k = 0; k < n * no; ++k) {  // FNV-1a over the bits of every output sample
          std::uint32_t bits;
          std::memcpy(&bits, &out[static_cast<std::size_t>(k)], sizeof bits);
          hash = (hash ^ bits) * 1099511628211ull;
        }
      }
    };
    run(16, false);  // warm up
    // Each pass is timed in chunks of 8 blocks, and the fastest chunk of all
    // passes counts: on a shared machine a chunk is short enough to run
    // unpreempted, which a whole pass is not.
    double best = 1e300;
    for (int p = 0; p < passes; ++p) {
      for (long long done = 0; done < blocks; done += kChunk) {
        const long long n = std::min<long long>(kChunk, blocks - done);
        const auto t0 = std::chrono::steady_clock::now();
        run(n, false);
        const auto t1 = std::chrono::steady_clock::now();
        const double ns = std::chrono::duration<double, std::nano>(t1 - t0).count();
        if (n == kChunk) best = std::min(best, ns / static_cast<double>(n * kBlock));
      }
    }
    // One more pass, untimed, hashes the output.
    hash = 14695981039346656037ull;
    run(blocks, true);
    std::printf("%s\t%.1f\t%016llx\n", c.name.c_str(), best, static_cast<unsigned long long>(hash));
    std::fflush(stdout);
  }
  return 0;
}
