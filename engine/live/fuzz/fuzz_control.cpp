// libFuzzer target: the live runtime's control file. Each input is written as the
// control envelope and one control pass is run on a runtime in manual mode, with a
// fixed clock:
//   - as it stands: a refused envelope publishes nothing and leaves the lease, the
//     published revision and the audible graph as they were; an accepted one is
//     exactly what make_envelope writes for its fields;
//   - with its length and hash fields made to match, so that the payload reaches
//     the loader: a payload that loads with the runtime's format is published under
//     the envelope's revision, any other leaves the audible graph.
// After a pass that changed anything the runtime is started afresh, so every pass
// meets revision 0 published and no lease.
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>

#include "testsupport/fuzz_seeds.h"
#include "engine/live/control_file.h"
#include "engine/live/live_runtime.h"
#include "graphkit/graph_recipes.h"

namespace {

using namespace corvane;
using corvane::fuzz::Bytes;
using corvane::fuzz::expect;
namespace gk = corvane::graphkit;

constexpr std::uint64_t kNow = 1'700'000'000'000;  // Unix ms of every pass
constexpr int kBlock = 64;

std::uint64_t fixed_clock(void*) { return kNow; }

Bytes initial_graph() { return gk::serialize(gk::GraphDescription::simple(2, 2)); }

std::vector<Bytes> seeds() {
  gk::GraphDescription eq = gk::GraphDescription::simple(2, 2);
  eq.matrix = {{0.0, 0.0}, {0.0, 0.0}};
  eq.firs = {gk::fir(0, 0, {0.5, 0.25}), gk::fir(1, 1, {0.5, 0.25}), gk::fir(0, 1, {0.1}),
             gk::fir(1, 0, {0.1})};
  eq.biquads.push_back({0, 0, {0.9, -0.1, 0.05, -0.2, 0.01}});
  gk::GraphDescription mono = gk::GraphDescription::simple(1, 1);
  return {make_envelope(1, 0, gk::serialize(eq)),
          make_envelope(2, kNow + 60000, initial_graph()),
          make_envelope(3, kNow - 1, gk::serialize(eq)),  // already expired
          make_envelope(4, 0, gk::serialize(mono)),       // another channel count
          make_envelope(0, 0, initial_graph())};          // the initial revision
}

struct Fixture {
  std::filesystem::path folder = fuzz::make_temp_folder("fuzz_control");
  std::string control = (folder / "control").string();
  Bytes initial = initial_graph();
  std::unique_ptr<LiveGraphRuntime> rt;
  bool dirty = true;

  void fresh() {
    if (!dirty) return;
    if (rt) rt->stop();
    rt = std::make_unique<LiveGraphRuntime>();
    expect(rt->start(initial.data(), initial.size(), control, LiveControlMode::manual),
           "initial graph starts");
    rt->control()->set_clock(&fixed_clock, nullptr);
    dirty = false;
  }

  void block() {
    static float in[2][kBlock] = {};
    static float out[2][kBlock] = {};
    float* ins[2] = {in[0], in[1]};
    float* outs[2] = {out[0], out[1]};
    rt->process(ins, outs, kBlock, false);
  }

  // Writes the file, runs one pass and a block; whether anything changed.
  bool pass(const Bytes& file) {
    fresh();
    expect(write_whole_file(control, file.data(), file.size()), "control file written");
    const PublishedGraph* audible = rt->current;
    const std::uint64_t published = rt->published_revision;
    const std::uint64_t lease = rt->control()->lease();
    const std::uint64_t publications = rt->control()->publications();
    rt->control()->pass();
    const bool changed = rt->control()->publications() != publications ||
                         rt->published_revision != published || rt->control()->lease() != lease;
    if (!changed) {
      expect(rt->pending.load() == nullptr, "nothing pending without a publication");
      block();
      expect(rt->current == audible, "the audible graph stays");
    } else {
      block();
      dirty = true;
    }
    return changed;
  }
};

Fixture* g_fixture = nullptr;

bool loads_with_format(const std::uint8_t* data, std::size_t size) {
  const EngineOwner<> g = EngineOwner<>::try_load(data, size);
  return g && g->inputs == 2 && g->outputs == 2 && g->sample_rate == 48000;
}

Bytes matching_fields(const std::uint8_t* data, std::size_t size) {
  Bytes payload(data + kEnvelopeHeader, data + size);
  Bytes fixed = make_envelope(0, 0, payload);
  std::memcpy(fixed.data() + 4, data + 4, 16);  // the revision and the expiry as given
  return fixed;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv) {
  corvane::fuzz::add_seed_corpus(argc, argv, "fuzz_control_seeds", seeds());
  g_fixture = new Fixture;
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  Fixture& f = *g_fixture;
  const Bytes file(data, data + size);
  const ControlEnvelope env = parse_envelope(file.data(), file.size());
  const bool changed = f.pass(file);
  if (env.valid) {
    const Bytes payload(env.payload, env.payload + env.payload_length);
    expect(make_envelope(env.revision, env.expires_ms, payload) == file,
           "an accepted envelope is what its writer makes of its fields");
  } else {
    expect(!changed, "a refused envelope changes nothing");
  }

  if (size <= kEnvelopeHeader) return 0;
  const Bytes fixed = matching_fields(data, size);
  const ControlEnvelope e = parse_envelope(fixed.data(), fixed.size());
  const bool fits = loads_with_format(e.payload, e.payload_length);
  const bool fixed_changed = f.pass(fixed);
  expect(e.valid, "matching length and hash make an envelope valid");
  const bool live = e.expires_ms == 0 || e.expires_ms > kNow;
  if (live && e.revision != 0) {
    expect(fixed_changed == fits, "a fitting new revision is published, any other is not");
    if (fits) expect(f.rt->published_revision == e.revision, "published under its revision");
  }
  return 0;
}
