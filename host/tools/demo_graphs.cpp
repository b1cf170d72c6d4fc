// The demo's two headphone graphs: per-ear head-response kernels (their cross paths are
// the crossfeed) after a few equaliser sections. The initial graph goes to a graph file;
// the changed one (another equaliser) goes into a control envelope for the hot swap.
//
//   corvane_demo_graphs KERNELS GRAPH_FILE CONTROL_FILE [REVISION]
//
// KERNELS is text, one kernel a line: "<output> <input> <tap> <tap> ...". Each graph is
// loaded by the engine before it is written, so a rejected graph fails the tool (exit 1).
#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "engine/live/control_file.h"
#include "graphkit/filter_designs.h"
#include "graphkit/graph_recipes.h"
#include "graphkit/loaded_engine.h"

namespace gk = corvane::graphkit;

namespace {

constexpr int kRate = 48000;

struct Band {
  double f0, gain_db, q;
};

bool read_kernels(const std::string& path, std::vector<gk::FirRecord>& out) {
  std::ifstream in(path);
  if (!in) return false;
  std::string line;
  while (std::getline(in, line)) {
    if (line.empty()) continue;
    std::istringstream words(line);
    int output = 0, input = 0;
    std::vector<double> taps;
    if (!(words >> output >> input)) return false;
    for (double t; words >> t;) taps.push_back(t);
    if (!words.eof() || taps.empty()) return false;
    out.push_back(gk::fir(output, input, std::move(taps)));
  }
  return !out.empty();
}

gk::GraphDescription headphone_graph(const std::vector<gk::FirRecord>& kernels,
                                     const std::vector<Band>& eq) {
  gk::GraphDescription d = gk::GraphDescription::simple(2, 2);
  d.sample_rate = kRate;
  d.matrix = {{0.0, 0.0}, {0.0, 0.0}};  // no dry path: the kernels carry the signal
  d.firs = kernels;
  for (int channel = 0; channel < 2; ++channel) {
    for (const Band& b : eq) {
      d.biquads.push_back({0, channel, gk::peaking(b.f0, b.gain_db, b.q, kRate)});
    }
  }
  return d;
}

bool write_bytes(const std::string& path, const std::vector<std::uint8_t>& bytes) {
  return corvane::write_whole_file(path, bytes.data(), bytes.size());
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 4 && argc != 5) {
    std::fprintf(stderr, "usage: %s KERNELS GRAPH_FILE CONTROL_FILE [REVISION]\n", argv[0]);
    return 2;
  }
  std::vector<gk::FirRecord> kernels;
  if (!read_kernels(argv[1], kernels)) {
    std::fprintf(stderr, "%s: no kernels, or a line is not \"<output> <input> <taps>\"\n", argv[1]);
    return 1;
  }
  const std::uint64_t revision = argc == 5 ? std::stoull(argv[4]) : 1;
  const auto initial =
      headphone_graph(kernels, {{100, 3.0, 0.7}, {3000, -2.0, 1.0}, {9000, 2.0, 0.8}});
  const auto changed =
      headphone_graph(kernels, {{60, -2.0, 0.7}, {1200, 2.5, 1.2}, {7000, -3.0, 0.9}});
  const std::vector<std::uint8_t> initial_bytes = gk::serialize(initial);
  const std::vector<std::uint8_t> changed_bytes = gk::serialize(changed);
  if (!gk::load_engine(initial_bytes) || !gk::load_engine(changed_bytes)) {
    std::fprintf(stderr, "the engine rejects the headphone graph\n");
    return 1;
  }
  if (!write_bytes(argv[2], initial_bytes) ||
      !write_bytes(argv[3], corvane::make_envelope(revision, 0, changed_bytes))) {
    std::fprintf(stderr, "cannot write the graph files\n");
    return 1;
  }
  return 0;
}
