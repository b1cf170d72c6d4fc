// A live chunk end to end: the runtime's control thread picks up an envelope
// written beside the host, the audio and the reported latency follow it, the
// status file tells, closing joins the thread, and an instance restored from
// the stored chunk connects to the same control file.
#include <chrono>
#include <thread>

#include "engine/live/control_file.h"
#include "graph_plugin_fixture.h"

namespace corvane::graph_plugin::testing {
namespace {

// The text of one member of the status object ("" when missing).
std::string member(const std::string& json, const std::string& key) {
  const std::string tag = "\"" + key + "\":";
  const auto at = json.find(tag);
  if (at == std::string::npos) return "";
  const auto from = at + tag.size();
  const auto to = json.find_first_of(",}", from);
  return json.substr(from, to == std::string::npos ? std::string::npos : to - from);
}

// Writes a file beside its place and renames it over, so the control thread
// never reads half of it.
void replace_file(const std::string& path, const Bytes& bytes) {
  write_bytes(path + ".tmp", bytes);
  std::filesystem::rename(path + ".tmp", path);
}

// Feeds a plug-in a continuous tone a few times faster than real time until
// `done` holds for the last block, or 30 s pass.
template <class Done>
bool play_until(VstInstance& p, int channels, std::size_t& pos, Done done) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (std::chrono::steady_clock::now() < deadline) {
    const Channels x = tones(channels, 256, pos);
    const Channels y = p.process(x);
    pos += 256;
    if (done(y)) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return false;
}

TEST(GraphPluginLive, EnvelopeChangesAudioLatencyAndStatus) {
  constexpr int kN = 2;
  TempDir dir;
  const std::string control = dir.file("control");
  const std::string status = control + ".status";
  const Bytes initial = gain_bytes(kN, 0.5);
  const Bytes next = gain_bytes(kN, 0.25, 7);
  const Bytes chunk = live_chunk(control, initial);
  const int threads = thread_count();

  auto p = new_plugin(kN);
  ASSERT_NE(p, nullptr);
  p->start();
  ASSERT_EQ(p->set_chunk(chunk), 1);
  EXPECT_TRUE(threads_are(threads + 1));
  std::size_t pos = 0;
  auto plays = [&pos](const Channels& y, float gain, std::size_t delay) {
    return max_abs_diff(y, scaled(tones(kN, 256, pos - 256 - delay), gain)) < 1e-7f;
  };
  ASSERT_TRUE(play_until(*p, kN, pos, [&](const Channels& y) {
    return plays(y, 0.5f, 0) && member(read_text(status), "revision") == "0";
  }));
  EXPECT_EQ(initial_delay(*p), 0);

  replace_file(control, make_envelope(9, 0, next));
  ASSERT_TRUE(play_until(*p, kN, pos, [&](const Channels& y) {
    return plays(y, 0.25f, 7) && member(read_text(status), "revision") == "9";
  })) << read_text(status);
  EXPECT_EQ(initial_delay(*p), 7);
  EXPECT_EQ(p->dispatch(vst2::effGetTailSize), 7);
  EXPECT_EQ(p->chunk(), chunk);  // the stored chunk stays the live chunk

  // The status file reports the runtime; the plug-in never claims an output clock.
  std::string text;
  ASSERT_TRUE(play_until(*p, kN, pos, [&](const Channels&) {
    text = read_text(status);
    return member(text, "latency_samples") == "7";
  })) << text;
  EXPECT_EQ(member(text, "audible_revision"), "0");
  EXPECT_EQ(member(text, "output_clock"), "false");
  EXPECT_EQ(member(text, "waiting_revision"), "0");
  EXPECT_EQ(member(text, "expired"), "false");
  EXPECT_GT(std::stoull(member(text, "frames")), 0u);
  EXPECT_NE(member(text, "input_peak_million"), "0");

  // Closing joins the control thread: no status write follows.
  EXPECT_EQ(p->close(), 1);
  EXPECT_TRUE(threads_are(threads));
  std::filesystem::remove(status);
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_FALSE(std::filesystem::exists(status));

  // Restored from the stored chunk: the initial graph, then the same
  // control file's revision. The control file is away until the first block
  // has played, so that block is the initial graph's however late it comes.
  const std::string away = control + ".away";
  std::filesystem::rename(control, away);
  auto q = new_plugin(kN);
  ASSERT_NE(q, nullptr);
  q->start();
  ASSERT_EQ(q->set_chunk(chunk), 1);
  pos = 0;
  const Channels first = q->process(tones(kN, 256));
  pos = 256;
  EXPECT_TRUE(plays(first, 0.5f, 0));
  std::filesystem::rename(away, control);
  ASSERT_TRUE(play_until(*q, kN, pos, [&](const Channels& y) {
    return plays(y, 0.25f, 7) && member(read_text(status), "revision") == "9";
  })) << read_text(status);
}

// Runtimes in two builds loaded together each run their own control thread
// and count their own frames.
TEST(GraphPluginLive, TwoBuildsRunTheirRuntimesApart) {
  TempDir dir;
  auto one = new_plugin(1);
  auto three = new_plugin(3);
  ASSERT_NE(one, nullptr);
  ASSERT_NE(three, nullptr);
  ASSERT_EQ(one->set_chunk(live_chunk(dir.file("one"), gain_bytes(1, 0.5))), 1);
  ASSERT_EQ(three->set_chunk(live_chunk(dir.file("three"), gain_bytes(3, 0.5))), 1);
  EXPECT_EQ(three->set_chunk(live_chunk(dir.file("three"), gain_bytes(1, 0.5))), 0);
  one->process(tones(1, 1000));
  three->process(tones(3, 3000));
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  std::string a, b;
  while (std::chrono::steady_clock::now() < deadline) {
    a = member(read_text(dir.file("one.status")), "frames");
    b = member(read_text(dir.file("three.status")), "frames");
    if (a == "1000" && b == "3000") break;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_EQ(a, "1000");
  EXPECT_EQ(b, "3000");
}

}  // namespace
}  // namespace corvane::graph_plugin::testing
