// The engine side of the peers benchmark (tools/bench_peers.py). Writes each
// shape's filters twice from one description: as a graph description and as
// the peers' coefficient files; makes the input noise; and runs a graph
// description over a raw file through CorvaneGraph's cvg_process, 128 frames
// a call (or as many as the run's last argument says), as a caller of the
// library would.
//
//   corvane_peers_engine filters SHAPE FOLDER   graph.cvg, fir_<output><input>.f64, biquads.txt
//   corvane_peers_engine noise FRAMES FILE      interleaved stereo float noise, about -20 dBFS
//   corvane_peers_engine run LIBRARY GRAPH IN OUT [FRAMES_PER_CALL]
//
// Shapes: fir8192, fir32768 (FIR 2x2), biquads8-fir8192 (8 sections per
// input, then FIR 2x2 8192), biquads16 (16 sections per input). Raw files are
// little-endian: float32 interleaved stereo audio, float64 taps. biquads.txt
// has one line per section in processing order: channel b0 b1 b2 a1 a2.
#include <dlfcn.h>

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "graph_library/corvane_graph.h"
#include "graphkit/filter_designs.h"
#include "graphkit/graph_recipes.h"
#include "graphkit/graph_writer.h"

namespace {

namespace gk = corvane::graphkit;

constexpr int kRate = 48000;
constexpr int kChannels = 2;
constexpr int kBlock = 128;

// Peaking sections on each input, spread over the band, gains alternating.
void add_sections(gk::GraphDescription& d, int per_channel) {
  for (int c = 0; c < kChannels; ++c)
    for (int k = 0; k < per_channel; ++k) {
      const double f0 = 30.0 * std::pow(2.0, 9.5 * k / per_channel) + 13.0 * c;
      d.biquads.push_back({0, c, gk::peaking(f0, k % 2 ? -3.0 : 2.5, 0.9, kRate)});
    }
}

// Four kernels, one per output and input, scaled so that the output of the
// noise stays well inside full scale.
void add_firs(gk::GraphDescription& d, int taps) {
  const double scale = taps > 8192 ? 0.01 : 0.02;
  std::uint32_t seed = 500;
  d.firs.clear();
  for (int o = 0; o < kChannels; ++o)
    for (int i = 0; i < kChannels; ++i)
      d.firs.push_back(
          gk::fir(o, i, gk::decaying_fir(taps, seed++, 0, o == i ? scale : scale / 2)));
}

bool shape(const std::string& name, gk::GraphDescription& d) {
  d = gk::GraphDescription::simple(kChannels, kChannels);
  d.sample_rate = kRate;
  if (name == "fir8192") {
    add_firs(d, 8192);
  } else if (name == "fir32768") {
    add_firs(d, 32768);
  } else if (name == "biquads8-fir8192") {
    add_sections(d, 8);
    add_firs(d, 8192);
  } else if (name == "biquads16") {
    add_sections(d, 16);  // the unit single-tap FIRs of simple() pass them through
  } else {
    return false;
  }
  return true;
}

bool write_file(const std::string& path, const void* data, std::size_t size) {
  std::FILE* f = std::fopen(path.c_str(), "wb");
  if (!f) return false;
  const bool ok = std::fwrite(data, 1, size, f) == size;
  return std::fclose(f) == 0 && ok;
}

bool read_file(const std::string& path, std::vector<std::uint8_t>& out) {
  std::FILE* f = std::fopen(path.c_str(), "rb");
  if (!f) return false;
  out.clear();
  std::uint8_t buffer[1 << 16];
  std::size_t n;
  while ((n = std::fread(buffer, 1, sizeof buffer, f)) > 0)
    out.insert(out.end(), buffer, buffer + n);
  const bool ok = !std::ferror(f);
  std::fclose(f);
  return ok;
}

int write_filters(const std::string& name, const std::string& folder) {
  gk::GraphDescription d;
  if (!shape(name, d)) {
    std::fprintf(stderr, "peers_engine: no shape '%s'\n", name.c_str());
    return 2;
  }
  const std::vector<std::uint8_t> bytes = gk::serialize(d);
  bool ok = write_file(folder + "/graph.cvg", bytes.data(), bytes.size());
  // The FIR files of a FIR shape; biquads16's unit FIRs are not the peers' business.
  for (const gk::FirRecord& f : d.firs) {
    if (f.taps.size() == 1) continue;
    const std::string path =
        folder + "/fir_" + std::to_string(f.output) + std::to_string(f.input) + ".f64";
    ok = ok && write_file(path, f.taps.data(), f.taps.size() * sizeof(double));
  }
  std::string text;
  char line[256];
  for (const gk::BiquadRecord& b : d.biquads) {
    std::snprintf(line, sizeof line, "%d %.17g %.17g %.17g %.17g %.17g\n", b.channel, b.coefs.b0,
                  b.coefs.b1, b.coefs.b2, b.coefs.a1, b.coefs.a2);
    text += line;
  }
  ok = ok && write_file(folder + "/biquads.txt", text.data(), text.size());
  if (!ok) std::fprintf(stderr, "peers_engine: cannot write the filters into %s\n", folder.c_str());
  return ok ? 0 : 1;
}

int write_noise(long long frames, const std::string& path) {
  gk::Noise noise(1234);
  std::vector<float> samples(static_cast<std::size_t>(frames) * kChannels);
  for (float& x : samples) x = noise.next(0.17f);
  if (write_file(path, samples.data(), samples.size() * sizeof(float))) return 0;
  std::fprintf(stderr, "peers_engine: cannot write %s\n", path.c_str());
  return 1;
}

struct Library {
  void* handle = nullptr;
  decltype(&cvg_create) create = nullptr;
  decltype(&cvg_process) process = nullptr;
  decltype(&cvg_destroy) destroy = nullptr;
};

bool open_library(const char* path, Library& lib) {
  lib.handle = dlopen(path, RTLD_NOW | RTLD_LOCAL);
  if (!lib.handle) return false;
  lib.create = reinterpret_cast<decltype(&cvg_create)>(dlsym(lib.handle, "cvg_create"));
  lib.process = reinterpret_cast<decltype(&cvg_process)>(dlsym(lib.handle, "cvg_process"));
  lib.destroy = reinterpret_cast<decltype(&cvg_destroy)>(dlsym(lib.handle, "cvg_destroy"));
  return lib.create && lib.process && lib.destroy;
}

int run(const char* library, const char* graph, const char* in_path, const char* out_path,
        std::size_t block) {
  Library lib;
  if (!open_library(library, lib)) {
    std::fprintf(stderr, "peers_engine: cannot load %s: %s\n", library, dlerror());
    return 1;
  }
  std::vector<std::uint8_t> description, input;
  if (!read_file(graph, description) || !read_file(in_path, input)) {
    std::fprintf(stderr, "peers_engine: cannot read %s or %s\n", graph, in_path);
    return 1;
  }
  GraphHandle* g = lib.create(description.data(), static_cast<int>(description.size()));
  if (!g) {
    std::fprintf(stderr, "peers_engine: %s is rejected\n", graph);
    return 1;
  }
  const std::size_t frames = input.size() / (sizeof(float) * kChannels);
  std::vector<float> in(frames * kChannels), out(frames * kChannels);
  std::memcpy(in.data(), input.data(), in.size() * sizeof(float));
  for (std::size_t at = 0; at < frames; at += block) {
    const int n = static_cast<int>(frames - at < block ? frames - at : block);
    lib.process(g, &in[at * kChannels], &out[at * kChannels], n);
  }
  lib.destroy(g);
  if (write_file(out_path, out.data(), out.size() * sizeof(float))) return 0;
  std::fprintf(stderr, "peers_engine: cannot write %s\n", out_path);
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string command = argc > 1 ? argv[1] : "";
  if (command == "filters" && argc == 4) return write_filters(argv[2], argv[3]);
  if (command == "noise" && argc == 4) return write_noise(std::atoll(argv[2]), argv[3]);
  if (command == "run" && (argc == 6 || argc == 7)) {
    const long long block = argc == 7 ? std::atoll(argv[6]) : kBlock;
    if (block >= 1 && block <= 1 << 20)
      return run(argv[2], argv[3], argv[4], argv[5], static_cast<std::size_t>(block));
  }
  std::fprintf(stderr,
               "usage: corvane_peers_engine filters SHAPE FOLDER | noise FRAMES FILE |"
               " run LIBRARY GRAPH IN OUT [FRAMES_PER_CALL]\n");
  return 2;
}
