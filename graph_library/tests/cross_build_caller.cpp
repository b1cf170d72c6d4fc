// The same calls on CorvaneGraph from a program built for each target, for the cross-build
// check: the Linux build writes the graph descriptions once, and each build loads its own
// library, runs every description through the same calls on the same input, and writes
// what the library gave, one value per token.
//
//   cross_build_caller write-graphs FOLDER
//   cross_build_caller run LIBRARY FOLDER RESULT_FILE
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>
#include <type_traits>
#include <vector>

#include "graph_library/corvane_graph.h"
#include "graph_library/tests/cvg_api.h"
#include "graphkit/filter_designs.h"
#include "graphkit/graph_recipes.h"
#include "graphkit/graph_writer.h"

namespace {

namespace gk = corvane::graphkit;
using corvane::graph_library::testing::CvgApi;

// Each case: a graph and a successor that replaces it part-way through.
constexpr const char* kCases[] = {"filters", "convolution", "room", "surround", "quiet"};

// Builds the stereo filter case: a 2×2 matrix, three biquads and two FIRs. The gain scales only
// the matrix diagonal and the first tap of each FIR, so the successor written at 0.97 has the same
// shape as the graph written at 1.0 and differs only in those values.
gk::GraphDescription filters(double gain) {
  gk::GraphDescription d = gk::GraphDescription::simple(2, 2);
  d.matrix = {{0.6 * gain, 0.1}, {0.1, 0.6 * gain}};
  d.biquads = {{0, 0, gk::peaking(1000, 4, 1.2, 48000)},
               {0, 1, gk::lowpass(9000, 0.7, 48000)},
               {1, 0, gk::peaking(150, -3, 0.8, 48000)}};
  d.firs = {gk::fir(0, 0, {0.5 * gain, 0.2}), gk::fir(1, 1, {0.5 * gain, -0.1})};
  return d;
}

gk::GraphDescription convolution(double gain) {
  gk::GraphDescription d = gk::GraphDescription::simple(2, 2);
  d.sample_rate = 44100;
  // Long decaying FIRs of 3000, 700 and 3000 taps at 44.1 kHz, one of them feeding across from
  // input 0 to output 1, followed by unequal output delays of 3 and 17 frames.
  d.firs = {gk::fir(0, 0, gk::decaying_fir(3000, 1, 7, gain)),
            gk::fir(0, 1, gk::decaying_fir(700, 2, 0, 0.3 * gain)),
            gk::fir(1, 1, gk::decaying_fir(3000, 3, 5, gain))};
  d.output_delay = {3, 17};
  gk::LevelMatchSection lm;
  lm.ratio = 0.5;
  lm.stage1 = gk::peaking(2000, 3, 1.0, 44100);
  d.level_match = lm;
  return d;
}

gk::GraphDescription room(double gain) {
  gk::GraphDescription d = gk::GraphDescription::simple(2, 2);
  d.level_mode = 1;
  d.level_lift_db = 6.0;
  // Two 400-tap FIRs feed an output section with kernels and one crossfeed pair, then a room
  // reverb and a level-match section. This case exercises most of the stages that carry stream
  // state.
  d.firs = {gk::fir(0, 0, gk::decaying_fir(400, 4, 0, gain)),
            gk::fir(1, 1, gk::decaying_fir(400, 5, 0, gain))};
  gk::OutputSection out;
  out.kernels = true;
  out.kernel_taps = {gk::kernel_lowpass(0.2), gk::kernel_lowpass(0.3)};
  gk::CrossfeedRecord pair;
  pair.cross1 = gk::lowpass(700, 0.7, 48000);
  pair.cross2 = gk::Coefs{0.3, 0.0, 0.0, 0.0, 0.0};
  pair.direct1 = gk::peaking(4000, -1, 0.7, 48000);
  out.pairs = {pair};
  d.output_section = out;
  d.reverb = gk::room(48000, 0, 1, false);
  gk::LevelMatchSection lm;
  lm.lm_flags = 2 | 4;
  lm.ratio = 0.5;
  lm.processed_gain = 0.9;
  lm.reference_gain = 0.7;
  d.level_match = lm;
  return d;
}

gk::GraphDescription surround(double gain) {
  // Six inputs folded to two outputs at 96 kHz. Input i gets its own FIR into output i % 2, so
  // even inputs feed output 0 and odd ones feed output 1. The FIR lengths rise from 600 taps for i
  // = 0 to 1100 for i = 5.
  gk::GraphDescription d = gk::GraphDescription::simple(6, 2);
  d.sample_rate = 96000;
  d.level_mode = 2;
  d.matrix = {{0.5, 0.0, 0.35, 0.2, 0.3, 0.0}, {0.0, 0.5, 0.35, 0.2, 0.0, 0.3}};
  d.firs.clear();
  for (int i = 0; i < 6; ++i) {
    d.firs.push_back(gk::fir(i % 2, i, gk::decaying_fir(600 + 100 * i, 10u + i, 3, 0.4 * gain)));
  }
  d.reverb = gk::room(96000, 1, 1, true);
  return d;
}

// Played with input at 1/128 (about -50 dB), which the leveller lifts once its 2 s warm-up
// has passed, so that its gain moves on every frame after it.
gk::GraphDescription quiet(double gain) {
  gk::GraphDescription d = gk::GraphDescription::simple(2, 2);
  d.level_mode = 2;
  d.level_lift_db = 12.0;
  d.matrix = {{0.9 * gain, 0.05}, {0.05, 0.9 * gain}};
  d.biquads = {{1, 0, gk::peaking(300, 2, 0.9, 48000)}};
  return d;
}

// Maps a case name to its builder. Any name not matched, surround included, falls through to the
// surround graph.
gk::GraphDescription described(const std::string& name, double gain) {
  if (name == "filters") return filters(gain);
  if (name == "convolution") return convolution(gain);
  if (name == "room") return room(gain);
  if (name == "quiet") return quiet(gain);
  return surround(gain);
}

// Writes the bytes in binary mode and returns the stream's state after the write. A folder that
// cannot be opened or a short write gives false, and main then stops with 1.
bool write_bytes(const std::string& path, const std::vector<std::uint8_t>& bytes) {
  std::ofstream f(path, std::ios::binary);
  f.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
  return static_cast<bool>(f);
}

// Reads the whole file as raw bytes. A missing file gives an empty vector, and run then hands it
// to checksum and create with size 0.
std::vector<std::uint8_t> read_bytes(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  return std::vector<std::uint8_t>(std::istreambuf_iterator<char>(f), {});
}

// Deterministic input: integer noise scaled exactly, so both builds see the same floats.
std::vector<float> input(int channels, int frames, std::uint32_t seed, float scale) {
  std::vector<float> x(static_cast<std::size_t>(channels) * static_cast<std::size_t>(frames));
  // The seed is first multiplied into the state, then each sample advances it once. Unsigned
  // arithmetic wraps modulo 2^32 in the same way on every target, so each build produces the same
  // sequence.
  std::uint32_t state = seed * 2654435761u + 1u;
  for (float& v : x) {
    state = state * 1664525u + 1013904223u;
    // The top 24 bits, minus 2^23, lie in -8388608..8388607. Dividing by 2^24 maps them into
    // [-0.5, 0.5) without rounding, and a power-of-two scale such as 1/128 stays exact. Example:
    // state >> 8 = 12582912 gives 4194304 / 16777216 = 0.25.
    v = static_cast<float>(static_cast<std::int32_t>(state >> 8) - 8388608) / 16777216.0f * scale;
  }
  return x;
}

// Resolves every call listed in CvgApi from the library at path. ok turns false if any symbol is
// missing, but every name is still visited. The library is never closed, because the resolved
// pointers must stay valid for the whole of run.
bool load(const std::string& path, CvgApi& api) {
  void* lib = corvane::graph_library::testing::open_library(path.c_str());
  if (lib == nullptr) return false;
  bool ok = true;
  corvane::graph_library::testing::for_each_call(api, [&](auto& fn, const char* name) {
    fn = reinterpret_cast<std::remove_reference_t<decltype(fn)>>(
        corvane::graph_library::testing::library_symbol(lib, name));
    ok = ok && fn != nullptr;
  });
  return ok;
}

// One line per record: a tag, then integers exactly and reals with every digit.
class Result {
 public:
  // A failed open leaves f_ null. ok() reports this, and run checks it before any record is
  // written.
  explicit Result(const std::string& path) : f_(std::fopen(path.c_str(), "w")) {}
  ~Result() {
    if (f_ != nullptr) std::fclose(f_);
  }
  bool ok() const { return f_ != nullptr; }
  void ints(const std::string& tag, std::initializer_list<long long> values) {
    std::fprintf(f_, "int %s", tag.c_str());
    for (const long long v : values) std::fprintf(f_, " %lld", v);
    std::fprintf(f_, "\n");
  }
  void reals(const std::string& tag, const double* v, std::size_t n) {
    std::fprintf(f_, "real %s", tag.c_str());
    // %.17g keeps enough digits for each double to read back unchanged, so a difference in the
    // last bit between builds shows in the text.
    for (std::size_t i = 0; i < n; ++i) std::fprintf(f_, " %.17g", v[i]);
    std::fprintf(f_, "\n");
  }
  void samples(const std::string& tag, const std::vector<float>& v) {
    std::fprintf(f_, "sample %s", tag.c_str());
    // Widening a float to double is exact, and %.9g is enough digits for the float to read back
    // unchanged.
    for (const float s : v) std::fprintf(f_, " %.9g", static_cast<double>(s));
    std::fprintf(f_, "\n");
  }

 private:
  std::FILE* f_;
};

// Records one snapshot under tag: seven meters, five match meters, two comparison meters and the
// level estimate as reals, then latency and transition warm-up as integers. The arrays match the
// sizes the fixture also uses for these calls.
void report_state(const CvgApi& api, GraphHandle* h, Result& out, const std::string& tag) {
  double meters[7], match[5], comparison[2];
  api.meters(h, meters);
  api.match_meters(h, match);
  api.comparison_meters(h, comparison);
  out.reals(tag + ".meters", meters, 7);
  out.reals(tag + ".match", match, 5);
  out.reals(tag + ".comparison", comparison, 2);
  const double level = api.level_estimate(h);
  out.reals(tag + ".level", &level, 1);
  out.ints(tag + ".timing", {api.latency(h), api.transition_warmup(h)});
}

// For each case, creates the graph and its successor and plays the first graph block by block. It
// then prerolls the successor, hands over stream and match state, and plays the successor on.
// Every output block and each state snapshot goes to the result file. Any failure returns 1,
// possibly leaving the file incomplete.
int run(const std::string& library, const std::string& folder, const std::string& result) {
  CvgApi api{};
  if (!load(library, api)) {
    std::fprintf(stderr, "cannot load %s\n", library.c_str());
    return 1;
  }
  Result out(result);
  if (!out.ok()) return 1;
  constexpr int kBlock = 480;
  for (const char* name : kCases) {
    const std::vector<std::uint8_t> first = read_bytes(folder + "/" + name + ".cvg");
    const std::vector<std::uint8_t> next = read_bytes(folder + "/" + name + ".next.cvg");
    // A braced list evaluates left to right, so the first file's checksum is taken before the
    // second's, here and in the handover record below.
    out.ints(std::string(name) + ".checksum",
             {api.checksum(first.data(), first.size()), api.checksum(next.data(), next.size())});
    GraphHandle* a = api.create(first.data(), static_cast<int>(first.size()));
    GraphHandle* b = api.create(next.data(), static_cast<int>(next.size()));
    // Both graphs are created before the header is read below. Indexing into first therefore only
    // happens on bytes that create accepted, and create rejects descriptions shorter than a
    // header.
    if (a == nullptr || b == nullptr) {
      std::fprintf(stderr, "%s: a description was rejected\n", name);
      return 1;
    }
    // These are little-endian 16-bit fields at offsets 8 and 12. For surround they give 6 inputs
    // and 2 outputs, so y holds 2 × 480 floats.
    const int inputs = first[8] | first[9] << 8;  // the header's input and output counts
    const int outputs = first[12] | first[13] << 8;
    report_state(api, a, out, std::string(name) + ".a.fresh");
    const bool quiet_case = std::string(name) == "quiet";
    // The quiet case plays 220 blocks of 480 frames, which is 2.2 s at 48 kHz. That carries the
    // leveller past its 2 s warm-up, so its gain moves within the recorded blocks. The other cases
    // play 40 blocks.
    const int played = quiet_case ? 220 : 40;  // blocks of the first graph
    const float scale = quiet_case ? 1.0f / 128.0f : 1.0f;
    std::vector<float> y(static_cast<std::size_t>(outputs) * kBlock);
    for (int block = 0; block < played; ++block) {
      // Bypass goes on at block 10 and off at block 14, so the recorded output spans both
      // switches.
      if (block == 10) api.bypass(a, 1);
      if (block == 14) api.bypass(a, 0);
      // The block number is the seed, so block k carries the same samples whichever graph plays
      // it. This lets the successor's preroll replay exactly what the first graph heard.
      const std::vector<float> x = input(inputs, kBlock, static_cast<std::uint32_t>(block), scale);
      api.process(a, x.data(), y.data(), kBlock);
      out.samples(std::string(name) + ".a." + std::to_string(block), y);
    }
    report_state(api, a, out, std::string(name) + ".a.played");

    // The successor: prerolled on recent input, handed the stream, then played.
    for (int block = played - 10; block < played; ++block) {
      const std::vector<float> x = input(inputs, kBlock, static_cast<std::uint32_t>(block), scale);
      api.process(b, x.data(), y.data(), kBlock);
    }
    api.finish_preroll(b);
    // can_update runs before inherit_stream because the braced list is evaluated in order. Both
    // results are written as one integer record.
    out.ints(std::string(name) + ".handover", {api.can_update(b, a), api.inherit_stream(b, a)});
    api.inherit_match(b, a);
    report_state(api, b, out, std::string(name) + ".b.taken");
    // b continues the block numbering from played, so its input follows on from where a stopped.
    for (int block = played; block < played + 20; ++block) {
      const std::vector<float> x = input(inputs, kBlock, static_cast<std::uint32_t>(block), scale);
      api.process(b, x.data(), y.data(), kBlock);
      out.samples(std::string(name) + ".b." + std::to_string(block), y);
    }
    report_state(api, b, out, std::string(name) + ".b.played");
    api.destroy(a);
    api.destroy(b);
  }
  return 0;
}

}  // namespace

// write-graphs writes each case at gain 1.0 to FOLDER/name.cvg and at 0.97 to
// FOLDER/name.next.cvg, which run later reads back. The exit codes are 0 on success, 1 on a failed
// write or run, and 2 for arguments matching neither form.
int main(int argc, char** argv) {
  const std::vector<std::string> args(argv + 1, argv + argc);
  if (args.size() == 2 && args[0] == "write-graphs") {
    for (const char* name : kCases) {
      if (!write_bytes(args[1] + "/" + name + ".cvg", gk::serialize(described(name, 1.0))) ||
          !write_bytes(args[1] + "/" + name + ".next.cvg", gk::serialize(described(name, 0.97)))) {
        return 1;
      }
    }
    return 0;
  }
  if (args.size() == 4 && args[0] == "run") return run(args[1], args[2], args[3]);
  std::fprintf(stderr, "usage: cross_build_caller write-graphs FOLDER | run LIBRARY FOLDER RESULT\n");
  return 2;
}
