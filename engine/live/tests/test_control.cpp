// Live runtime, control side: the envelope, the file functions, the status
// file, and control passes stepped one at a time with a fake clock while the
// test thread plays the audio thread.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <locale>
#include <sstream>

#include "engine/checksum.h"
#include "engine/live/control_file.h"
#include "engine/live/live_runtime.h"
#include "platform/windows/kernel.h"
#include "live_fixture.h"
#include "platform/sim/sim_time.h"

namespace corvane {
namespace {

using namespace live_fixture;
using graphkit::GraphDescription;

std::vector<std::uint8_t> read_path(const std::string& path) {
  FileHandle h = open_for_read(path);
  std::vector<std::uint8_t> bytes = read_whole_file(h);
  close_file(h);
  return bytes;
}

TEST(ControlEnvelope, ValidityTable) {
  const std::vector<std::uint8_t> payload = bytes_of(GraphDescription::simple(1, 1));
  const std::vector<std::uint8_t> good = make_envelope(42, 1234, payload);
  const ControlEnvelope e = parse_envelope(good.data(), good.size());
  ASSERT_TRUE(e.valid);
  EXPECT_EQ(e.revision, 42u);
  EXPECT_EQ(e.expires_ms, 1234u);
  EXPECT_EQ(e.payload_length, payload.size());
  EXPECT_EQ(e.payload_hash, fnv1a32(payload.data(), payload.size()));
  EXPECT_EQ(std::vector<std::uint8_t>(e.payload, e.payload + e.payload_length), payload);

  struct Row {
    const char* name;
    std::vector<std::uint8_t> bytes;
  };
  auto changed = [&](std::size_t at, std::uint8_t value) {
    std::vector<std::uint8_t> b = good;
    b[at] = value;
    return b;
  };
  std::vector<std::uint8_t> longer = good;
  longer.push_back(0);
  std::vector<std::uint8_t> shorter = good;
  shorter.pop_back();
  std::vector<std::uint8_t> payload_byte = good;
  payload_byte[40] ^= 1;
  const std::vector<std::uint8_t> empty_payload = make_envelope(42, 0, {});
  for (const Row& r :
       {Row{"31 bytes", std::vector<std::uint8_t>(good.begin(), good.begin() + 31)},
        Row{"magic", changed(3, '2')}, Row{"reserved word", changed(31, 1)},
        Row{"one byte longer", longer}, Row{"one byte shorter", shorter},
        Row{"payload byte changed", payload_byte}, Row{"hash changed", changed(24, good[24] ^ 1)},
        Row{"32 bytes, payload length 0", empty_payload}}) {
    EXPECT_FALSE(parse_envelope(r.bytes.data(), r.bytes.size()).valid) << r.name;
  }
  EXPECT_EQ(empty_payload.size(), 32u);
}

TEST(ControlFiles, WholeFileReads) {
  TempDir dir;
  EXPECT_FALSE(open_for_read(dir.file("missing")).valid());
  EXPECT_TRUE(read_path(dir.file("missing")).empty());
  write_file(dir.file("empty"), {});
  EXPECT_TRUE(read_path(dir.file("empty")).empty());
  write_file(dir.file("small"), {1, 2, 3});
  EXPECT_EQ(read_path(dir.file("small")), (std::vector<std::uint8_t>{1, 2, 3}));

  // Sparse files at the cap and one byte over it.
  for (const auto& [name, size] :
       {std::pair{"cap", kMaxFileBytes}, std::pair{"over", kMaxFileBytes + 1}}) {
    std::FILE* f = std::fopen(dir.file(name).c_str(), "wb");
    ASSERT_NE(f, nullptr);
    ASSERT_EQ(::ftruncate(::fileno(f), static_cast<off_t>(size)), 0);
    std::fclose(f);
  }
  EXPECT_EQ(read_path(dir.file("cap")).size(), kMaxFileBytes);
  EXPECT_TRUE(read_path(dir.file("over")).empty());

  // Not regular files: empty, at once (a FIFO without a writer would block a plain open).
  ASSERT_EQ(::mkfifo(dir.file("fifo").c_str(), 0600), 0);
  EXPECT_TRUE(read_path(dir.file("fifo")).empty());
  std::filesystem::create_directory(dir.file("folder"));
  EXPECT_FALSE(open_for_read(dir.file("folder")).valid());
  EXPECT_TRUE(read_path(dir.file("folder")).empty());
  EXPECT_TRUE(read_path("/dev/zero").empty());
  close_file(FileHandle{});
}

TEST(ControlFiles, TruncatingWrites) {
  TempDir dir;
  const std::string path = dir.file("status");
  ASSERT_TRUE(write_whole_file(path, "0123456789", 10));
  ASSERT_TRUE(write_whole_file(path, "abc", 3));
  EXPECT_EQ(slurp(path), "abc");
  ASSERT_EQ(::mkfifo(dir.file("fifo").c_str(), 0600), 0);
  EXPECT_FALSE(write_whole_file(dir.file("fifo"), "x", 1));  // no reader: refused, not blocked
  std::filesystem::create_directory(dir.file("folder"));
  EXPECT_FALSE(write_whole_file(dir.file("folder"), "x", 1));
}

TEST(EngineStatusFile, ExactBytes) {
  EngineStatus s;
  s.revision = 7;
  s.audible_revision = 6;
  s.output_clock = true;
  s.waiting_revision = 0;
  s.frames = 123456789012ull;
  s.latency_samples = -3;
  s.time_ms = 1767225600123ull;
  s.expired = false;
  s.input_peak_million = 250000;
  s.output_peak_million = 100000000;
  s.comparison_delta_millidb = -2500;
  s.comparison_gain = 1.0;
  s.comparison_measured = true;
  EXPECT_EQ(
      format_status(s),
      "{\"revision\":7,\"audible_revision\":6,\"output_clock\":true,\"waiting_revision\":0,"
      "\"frames\":123456789012,\"latency_samples\":-3,\"time_ms\":1767225600123,\"expired\":false,"
      "\"input_peak_million\":250000,\"output_peak_million\":100000000,\"comparison_delta_db\":-2."
      "5,"
      "\"comparison_gain\":1,\"comparison_measured\":true}");
}

TEST(EngineStatusFile, DoublesInTheDefaultStreamFormatWhateverTheLocale) {
  struct Comma : std::numpunct<char> {
    char do_decimal_point() const override { return ','; }
  };
  const std::locale saved = std::locale::global(std::locale(std::locale::classic(), new Comma));
  struct Row {
    double v;
    const char* text;
  };
  for (const Row& r : {Row{1.0, "1"}, Row{-2.5, "-2.5"}, Row{0.0, "0"}, Row{0.001, "0.001"},
                       Row{-119.999, "-119.999"}, Row{120.0, "120"}, Row{1e-7, "1e-07"},
                       Row{1234567.0, "1.23457e+06"}, Row{0.1234567, "0.123457"}}) {
    EXPECT_EQ(format_double(r.v), r.text);
    std::ostringstream reference;  // what a classic-locale stream writes
    reference.imbue(std::locale::classic());
    reference << r.v;
    EXPECT_EQ(format_double(r.v), reference.str());
  }
  std::locale::global(saved);
}

// A fake Unix-millisecond clock.
struct FakeClock {
  std::uint64_t ms = 1'767'225'600'000;
  static std::uint64_t read(void* self) { return static_cast<FakeClock*>(self)->ms; }
};

class ControlPass : public ::testing::Test {
 protected:
  void SetUp() override { start(GraphDescription::simple(2, 2)); }
  void start(const GraphDescription& initial) {
    initial_bytes = bytes_of(initial);
    ASSERT_TRUE(
        rt.start(initial_bytes.data(), initial_bytes.size(), path, LiveControlMode::manual));
    rt.control()->set_clock(&FakeClock::read, &clock);
  }
  void envelope(std::uint64_t revision, std::uint64_t expires, const GraphDescription& d) {
    write_file(path, make_envelope(revision, expires, bytes_of(d)));
  }
  void pass() { rt.control()->pass(); }
  void pass_at(std::uint64_t ms) {
    clock.ms = ms;
    pass();
  }
  // Plays silence until no transition runs; the control pass takes back the old graphs.
  void settle() {
    for (int n = 0; n < 400; ++n) {
      rt.process(nullptr, nullptr, 0, false);
      if (rt.outgoing == nullptr && rt.pending.load() == nullptr) break;
      Driver(rt).run(std::vector<float>(2 * 512, 0.0f), 512);
    }
    free_engine(rt.retired.exchange(nullptr));
  }
  void play(std::size_t frames, unsigned seed = 1) {
    Driver(rt).run(noise(2 * frames, 0.3f, seed), 480);
  }

  TempDir dir;
  std::string path = dir.file("control");
  FakeClock clock;
  LiveGraphRuntime rt;
  std::vector<std::uint8_t> initial_bytes;
};

GraphDescription quieter(double gain = 0.5) {
  GraphDescription d = GraphDescription::simple(2, 2);
  d.input_gain = gain;
  return d;
}

TEST_F(ControlPass, PublishesEachRevisionOnce) {
  envelope(0, 0, quieter());  // revision 0 is the initial graph's: nothing to load
  pass();
  EXPECT_EQ(rt.pending.load(), nullptr);
  envelope(5, 0, quieter());
  pass();
  PublishedGraph* g = rt.pending.load();
  ASSERT_NE(g, nullptr);
  EXPECT_EQ(g->revision, 5u);
  EXPECT_EQ(g->sequence, 1u);
  EXPECT_EQ(g->predecessor, 0u);
  EXPECT_EQ(g->inherit, 0);    // input gain ratio 2: too far
  EXPECT_EQ(g->prerolled, 0);  // no audio seen yet
  EXPECT_EQ(rt.published_revision, 5u);
  settle();
  EXPECT_EQ(rt.revision.load(), 5u);
  pass();
  EXPECT_EQ(rt.pending.load(), nullptr);  // same file: nothing new
  envelope(5, 0, quieter(0.25));          // same revision, other payload
  pass();
  EXPECT_EQ(rt.pending.load(), nullptr);
  envelope(6, 0, quieter(0.48));  // inherits from revision 5
  pass();
  g = rt.pending.load();
  ASSERT_NE(g, nullptr);
  EXPECT_EQ(g->revision, 6u);
  EXPECT_EQ(g->sequence, 2u);
  EXPECT_EQ(g->predecessor, 1u);
  EXPECT_EQ(g->inherit, 1);
  EXPECT_EQ(rt.control()->publications(), 2u);
}

TEST_F(ControlPass, MismatchingAndBrokenPayloadsAreDropped) {
  GraphDescription rate = GraphDescription::simple(2, 2);
  rate.sample_rate = 44100;
  GraphDescription channels = GraphDescription::simple(2, 3);
  std::vector<std::uint8_t> broken = bytes_of(quieter());
  broken[4] = 0;  // sample rate out of range
  for (const auto& bytes : {bytes_of(rate), bytes_of(channels), broken}) {
    write_file(path, make_envelope(9, 0, bytes));
    pass();
    EXPECT_EQ(rt.pending.load(), nullptr);
    EXPECT_EQ(rt.published_revision, 0u);
  }
  envelope(9, 0, quieter());  // the same revision with a fitting graph
  pass();
  ASSERT_NE(rt.pending.load(), nullptr);
  EXPECT_EQ(rt.published_revision, 9u);
}

TEST_F(ControlPass, LeaseRenewalRemovalAndExpiry) {
  const std::uint64_t t = clock.ms;
  envelope(5, t + 1000, quieter());
  pass_at(t);
  EXPECT_EQ(rt.control()->lease(), t + 1000);
  settle();
  envelope(5, t + 2000, quieter());  // renewed
  pass_at(t + 900);
  EXPECT_EQ(rt.control()->lease(), t + 2000);
  pass_at(t + 1500);
  EXPECT_EQ(rt.expired, 0);
  envelope(5, 0, quieter());  // lease removed
  pass_at(t + 1600);
  EXPECT_EQ(rt.control()->lease(), 0u);
  pass_at(t + 100000);
  EXPECT_EQ(rt.expired, 0);
  envelope(5, t + 100500, quieter());  // a lease again
  pass_at(t + 100400);
  pass_at(t + 100500);  // not yet: "now > expiry"
  EXPECT_EQ(rt.expired, 0);
  std::filesystem::remove(path);  // the lease runs out without the file
  pass_at(t + 100501);
  EXPECT_EQ(rt.expired, 1);
  EXPECT_EQ(rt.published_revision, 0u);
  PublishedGraph* g = rt.pending.load();
  ASSERT_NE(g, nullptr);
  EXPECT_EQ(g->source, initial_bytes);  // no base graph: the initial graph
  EXPECT_EQ(g->revision, 0u);
  EXPECT_EQ(g->inherit, 0);
  pass_at(t + 100702);  // the next status write shows it before the crossfade to revision 0 is done
  EXPECT_NE(slurp(path + ".status").find("{\"revision\":5,"), std::string::npos);
  EXPECT_NE(slurp(path + ".status").find("\"expired\":true"), std::string::npos);
  settle();
  EXPECT_EQ(rt.revision.load(), 0u);
  pass_at(t + 101000);
  EXPECT_EQ(rt.pending.load(), nullptr);  // published once while the expiry lasts

  envelope(6, t + 200000, quieter(0.25));  // a new revision ends the expiry
  pass_at(t + 101100);
  ASSERT_NE(rt.pending.load(), nullptr);
  EXPECT_EQ(rt.pending.load()->revision, 6u);
  EXPECT_EQ(rt.expired, 0);
}

TEST_F(ControlPass, ExpiryFallsBackToTheBaseGraphWhenItFits) {
  const std::uint64_t t = clock.ms;
  const GraphDescription base = quieter(0.7);
  write_file(path + ".base", bytes_of(base));
  envelope(5, t + 10, quieter());
  pass_at(t);
  settle();
  pass_at(t + 11);
  ASSERT_NE(rt.pending.load(), nullptr);
  EXPECT_EQ(rt.pending.load()->source, bytes_of(base));
  settle();

  // A base graph of another channel count gives the initial graph.
  write_file(path + ".base", bytes_of(GraphDescription::simple(2, 1)));
  envelope(7, t + 30, quieter());
  pass_at(t + 20);
  settle();
  pass_at(t + 31);
  ASSERT_NE(rt.pending.load(), nullptr);
  EXPECT_EQ(rt.pending.load()->source, initial_bytes);
}

TEST_F(ControlPass, AnEnvelopeAtItsExpiryInstantIsNeitherLoadedNorExpired) {
  const std::uint64_t t = clock.ms;
  envelope(8, t, quieter());
  pass_at(t);
  EXPECT_EQ(rt.pending.load(), nullptr);
  EXPECT_EQ(rt.expired, 0);
  pass_at(t + 1);  // its own expiry, though never published
  EXPECT_EQ(rt.expired, 1);
  ASSERT_NE(rt.pending.load(), nullptr);
  EXPECT_EQ(rt.pending.load()->revision, 0u);
}

TEST_F(ControlPass, StatusFileBytesAndCadence) {
  const std::string status = path + ".status";
  pass_at(1000);
  EXPECT_EQ(slurp(status),
            "{\"revision\":0,\"audible_revision\":0,\"output_clock\":false,\"waiting_revision\":0,"
            "\"frames\":0,\"latency_samples\":0,\"time_ms\":1000,\"expired\":false,"
            "\"input_peak_million\":0,\"output_peak_million\":0,\"comparison_delta_db\":0,"
            "\"comparison_gain\":1,\"comparison_measured\":false}");
  std::filesystem::remove(status);
  pass_at(1199);
  EXPECT_FALSE(std::filesystem::exists(status));  // not due yet
  pass_at(1200);
  EXPECT_NE(slurp(status).find("\"time_ms\":1200"), std::string::npos);

  std::filesystem::remove(status);
  rt.audible_revision.store(3);  // the host's figure: written at once
  rt.output_clock.store(1);
  pass_at(1201);
  EXPECT_NE(slurp(status).find("\"audible_revision\":3,\"output_clock\":true"), std::string::npos);

  envelope(4, 0, quieter());
  pass_at(1202);
  std::filesystem::remove(status);
  settle();  // the crossfade completes: revision 4
  pass_at(1203);
  EXPECT_NE(slurp(status).find("{\"revision\":4,"), std::string::npos);
}

TEST_F(ControlPass, PrerollNeedsHalfASecondAndLeavesAStartDryGraphDry) {
  play(23000);  // under 0.5 s
  envelope(5, 0, quieter());
  pass();
  ASSERT_NE(rt.pending.load(), nullptr);
  EXPECT_EQ(rt.pending.load()->prerolled, 0);
  settle();

  play(48000, 2);
  GraphDescription dry = quieter(0.25);
  dry.flags = 1;
  envelope(6, 0, dry);
  pass();
  PublishedGraph* g = rt.pending.load();
  ASSERT_NE(g, nullptr);
  EXPECT_EQ(g->prerolled, 1);
  EXPECT_EQ(g->preroll_end, rt.frames.load());
  EXPECT_EQ(g->frames, 0u);
  EXPECT_EQ(g->input_peak, 0.0);
  EXPECT_EQ(g->wet_mix, 0.0);  // warmed up bypassed: it arrives dry
  settle();
  EXPECT_EQ(rt.latency_samples.load(), 0);
}

// A pre-rolled graph sent back stale is pre-rolled again and judged against
// the graph that is audible, not taken for a fast switch of itself; when it
// fits the audible graph it takes over its stream.
TEST(ControlStale, StaleGraphIsRepublishedAgainstTheAudibleGraph) {
  struct Row {
    double gain;
    std::uint8_t inherit;
  };
  for (const Row& r : {Row{0.5, 0}, Row{0.95, 1}}) {
    TempDir dir;
    const std::string path = dir.file("control");
    const std::vector<std::uint8_t> initial = bytes_of(GraphDescription::simple(2, 2));
    LiveGraphRuntime rt;
    ASSERT_TRUE(rt.start(initial.data(), initial.size(), path, LiveControlMode::manual));
    FakeClock clock;
    rt.control()->set_clock(&FakeClock::read, &clock);
    const auto play = [&](std::size_t frames, unsigned seed) {
      Driver(rt).run(noise(2 * frames, 0.3f, seed), 480);
    };
    play(48000, 1);
    write_file(path, make_envelope(5, 0, bytes_of(quieter(r.gain))));
    rt.control()->pass();
    PublishedGraph* first = rt.pending.load();
    ASSERT_NE(first, nullptr);
    ASSERT_EQ(first->prerolled, 1);
    EXPECT_EQ(first->inherit, r.inherit) << r.gain;

    // The audio thread is held off (retired slot full) while time runs on.
    PublishedGraph* blocker = published(GraphDescription::simple(2, 2), 0);
    rt.retired.store(blocker);
    play(6000, 3);
    free_engine(rt.retired.exchange(nullptr));
    play(48, 4);
    ASSERT_EQ(rt.retired.load(), first);  // sent back
    ASSERT_EQ(rt.preroll_stale.load(), 1);
    EXPECT_EQ(rt.revision.load(), 0u);

    rt.control()->pass();
    EXPECT_EQ(rt.preroll_stale.load(), 0);
    PublishedGraph* again = rt.pending.load();
    ASSERT_NE(again, nullptr);
    EXPECT_EQ(again->revision, 5u);
    EXPECT_EQ(again->fast_switch, 0) << r.gain;
    EXPECT_EQ(again->inherit, r.inherit) << r.gain;  // judged against the initial graph
    EXPECT_EQ(again->predecessor, 0u);               // which is still current
    EXPECT_EQ(again->prerolled, 1);
    EXPECT_EQ(again->sequence, 2u);
    for (int n = 0; n < 400 && (rt.pending.load() != nullptr || rt.outgoing != nullptr); ++n)
      play(512, 5);
    EXPECT_EQ(rt.revision.load(), 5u);
    EXPECT_EQ(rt.inherited, r.inherit) << r.gain;  // took over the initial graph's stream
    rt.stop();
  }
}

// Not regular files never block a pass; the thread stops promptly.
TEST_F(ControlPass, ControlPathThatIsNotAFileReadsAsEmpty) {
  ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0);
  pass();
  EXPECT_EQ(rt.pending.load(), nullptr);
  rt.stop();

  const std::string folder = dir.file("folder");
  std::filesystem::create_directory(folder);
  for (const std::string& p : {path, folder}) {
    LiveGraphRuntime t;
    ASSERT_TRUE(t.start(initial_bytes.data(), initial_bytes.size(), p));
    ::usleep(20000);
    const auto before = std::chrono::steady_clock::now();
    t.stop();
    EXPECT_LT(std::chrono::steady_clock::now() - before, std::chrono::seconds(5)) << p;
    EXPECT_EQ(t.control(), nullptr);
  }
}

// Preroll copies the history, then checks that the audio thread has not overwritten the
// copied rows meanwhile. Moved on by exactly the history's room beyond the copy between the
// two, the rows are intact: the graph is pre-rolled as a clean replay of the input would
// leave it. One frame more overwrites the oldest copied row: the preroll is abandoned.
TEST(ControlPreroll, TheAudioThreadMovingBetweenCopyAndCheckAbandonsItOnlyPastTheRoom) {
  struct Row {
    bool inherit;
    std::uint64_t beyond;  // frames played past the room
  };
  for (const Row& r : {Row{false, 0}, Row{false, 1}, Row{true, 0}, Row{true, 1}}) {
    SCOPED_TRACE(::testing::Message() << (r.inherit ? "inheriting" : "not inheriting") << ", "
                                      << r.beyond << " frame(s) past the room");
    TempDir dir;
    const std::vector<std::uint8_t> initial = bytes_of(GraphDescription::simple(2, 2));
    LiveGraphRuntime rt;
    ASSERT_TRUE(rt.start(initial.data(), initial.size(), dir.file("control"),
                         LiveControlMode::manual));
    // Two seconds played: the copy is the whole 1.5 s (0.55 s for an inheriting graph).
    std::vector<float> input = noise(2 * 96000, 0.3f, 21);
    Driver(rt).run(input, 480);
    const std::uint64_t f0 = rt.frames.load();
    const auto rows = static_cast<std::uint64_t>(rt.history_frames);
    const std::uint64_t copied = r.inherit ? 26400 : 72000;
    const std::uint64_t moved = rows - copied + r.beyond;
    const std::vector<float> later = noise(2 * moved, 0.3f, 22);
    input.insert(input.end(), later.begin(), later.end());

    struct Audio {
      LiveGraphRuntime& rt;
      const std::vector<float>& frames;
    } audio{rt, later};
    const auto play = [](void* context) {
      auto* a = static_cast<Audio*>(context);
      Driver(a->rt).run(a->frames, 480);
    };
    const GraphDescription d = tailed(2, 2, 0.5, 0);
    EngineOwner<PublishedGraph> g(published(d, 5));
    ASSERT_TRUE(g);
    const bool done = rt.preroll(*g, r.inherit, play, &audio);
    ASSERT_EQ(rt.frames.load(), f0 + moved);
    if (r.beyond == 0) {
      EXPECT_TRUE(done);
      EXPECT_EQ(g->prerolled, 1);
      EXPECT_EQ(g->preroll_end, f0 + moved);
      // The copied frames and the catch-up over the moved ones, replayed on a fresh graph.
      EnginePtr model = load(d);
      run(*model, std::vector<float>(input.end() - 2 * static_cast<std::ptrdiff_t>(copied + moved),
                                     input.end()));
      EXPECT_EQ(std::memcmp(g->input_block, model->input_block, sizeof g->input_block), 0);
    } else {
      EXPECT_FALSE(done);
      EXPECT_EQ(g->prerolled, 0);
      EXPECT_EQ(g->preroll_end, 0u);
    }
    rt.stop();
  }
}

// The control thread sleeps and reads its clock through the platform layer,
// so under simulated time it polls in simulated time.
TEST(ControlThread, RunsInSimulatedTime) {
  TempDir dir;
  const std::string path = dir.file("control");
  const std::uint64_t start_ms = 1'767'225'600'000;
  platform::SimulatedTime sim(start_ms);
  const std::vector<std::uint8_t> initial = bytes_of(GraphDescription::simple(2, 2));
  LiveGraphRuntime rt;
  ASSERT_TRUE(rt.start(initial.data(), initial.size(), path));
  write_file(path, make_envelope(3, start_ms + 1000, bytes_of(quieter())));
  win::Sleep(20);
  PublishedGraph* g = rt.pending.exchange(nullptr);
  ASSERT_NE(g, nullptr);
  EXPECT_EQ(g->revision, 3u);
  free_engine(g);
  win::Sleep(2000);  // the lease runs out: the initial graph comes back
  g = rt.pending.exchange(nullptr);
  ASSERT_NE(g, nullptr);
  EXPECT_EQ(g->revision, 0u);
  EXPECT_EQ(g->source, initial);
  free_engine(g);
  EXPECT_NE(slurp(path + ".status").find("\"expired\":true"), std::string::npos);
  rt.stop();
}

}  // namespace
}  // namespace corvane
