// The transport loop's revisions at the edges of a render pass, in simulated time: a graph
// revision whose crossfade retires on the last frame of a pass, or on its first, enters the
// ring at its frame of the output's timeline and becomes audible once the play position
// passes it. The crossfades are the live runtime's own, set up to end on a chosen frame.
#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <vector>

#include "engine/live/live_runtime.h"
#include "graphkit/graph_writer.h"
#include "host/transport_loop.h"
#include "platform/windows/kernel.h"
#include "testsupport/simulated_host.h"

using namespace corvane::host;
namespace sim = corvane::platform::sim;
using corvane::EngineOwner;
using corvane::PublishedGraph;
using corvane::graphkit::GraphDescription;

namespace {

constexpr std::int32_t kRate = 48000;

class LoopRevisions : public corvane::testsupport::SimulatedHost {
 protected:
  std::unique_ptr<TransportLoop> loop_;
  ObserverReport observer_;

  void TearDown() override {
    loop_.reset();
    SimulatedHost::TearDown();
  }

  // The system as qualification leaves it (the virtual input's clock stream and the capture
  // running, the output initialised and stopped), the loop prepared and rendering.
  void open() {
    sim::EndpointSpec virtual_input;
    virtual_input.id = kVirtual;
    sim::EndpointSpec listening;
    listening.id = kListening;
    listening.client3 = false;
    build(sim::Builder().endpoint(virtual_input).endpoint(listening));
    open_host(corvane::graphkit::serialize(GraphDescription::simple(2, 2)));
    ASSERT_EQ(e_.clock_stream->Start(), corvane::win::S_OK);
    ASSERT_EQ(e_.capture_stream->Start(), corvane::win::S_OK);
    corvane::win::Sleep(15);  // packets are waiting when the loop begins

    TransportQualification& q = core_->fitted.record;
    q.rate = kRate;
    q.render_period = 480;
    q.capture_period = 480;
    q.capture_transfer = 480;
    TransportDerived& d = core_->fitted.derived;
    d.scheduling_guard = 480;
    d.render_target = 960;
    d.clock_ratio_seed = 1.0;
    d.queue_target = 960;
    core_->prepare_transport();
    loop_ = std::make_unique<TransportLoop>(core_->loop(stop_, alive_, ready_, &observer_));
    loop_->prepare();
    for (int i = 0; i < 100 && !loop_->state.started(); ++i) ASSERT_TRUE(loop_->pass());
    ASSERT_TRUE(loop_->state.started());
  }

  // Passes until one renders (at most 100); the frames it rendered.
  std::uint64_t render_pass() {
    const std::uint64_t before = core_->counters.rendered.load();
    for (int i = 0; i < 100; ++i) {
      EXPECT_TRUE(loop_->pass());
      const std::uint64_t now = core_->counters.rendered.load();
      if (now != before) return now - before;
    }
    ADD_FAILURE() << "no render pass";
    return 0;
  }

  // Puts the runtime in a crossfade to a graph of `revision` that retires on frame `at`
  // (0-based) of its next block: the outgoing graph is the one audible now.
  void crossfade_ending_at(std::uint64_t revision, std::int32_t at) {
    const std::vector<std::uint8_t> bytes =
        corvane::graphkit::serialize(GraphDescription::simple(2, 2));
    EngineOwner<PublishedGraph> next = EngineOwner<PublishedGraph>::load(bytes.data(), bytes.size());
    ASSERT_TRUE(next);
    next->revision = revision;
    rt_.outgoing = rt_.current;
    rt_.current = next.release();
    rt_.matching = 0;
    rt_.hold = 0;
    rt_.fade_len = 1200;
    rt_.fade_pos = rt_.fade_len - at;  // the mix reaches 1 on frame `at`
  }

  // The retired outgoing graph, freed (no control side collects it here).
  void collect_retired() { corvane::free_engine(rt_.retired.exchange(nullptr)); }
};

// Whether the crossfade ends on the last frame of a pass, one before it, or on its first,
// the revision enters the ring once, at the output frame after the one it retired on, and
// the listener hears it once the play position reaches that frame. A pass's length is
// known only once it rendered: each case is tried on the next pass with the length of the
// last (the simulated passes settle to one length) until a pass meets it.
TEST_F(LoopRevisions, ACrossfadeRetiringOnAPassEdgeEntersTheRingAtItsFrame) {
  ASSERT_NO_FATAL_FAILURE(open());
  struct Case {
    const char* name;
    std::uint64_t revision;
    bool from_end;       // `offset` counts back from the pass's last frame
    std::uint64_t offset;
  };
  const Case cases[] = {
      {"last frame of the pass", 11, true, 0},
      {"frame before the last", 12, true, 1},
      {"first frame of the pass", 13, false, 0},
  };
  std::uint64_t n = render_pass();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    bool met = false;
    for (int attempt = 0; attempt < 20 && !met; ++attempt) {
      const std::uint64_t frame = c.from_end ? n - 1 - c.offset : c.offset;
      ASSERT_NO_FATAL_FAILURE(crossfade_ending_at(c.revision, static_cast<std::int32_t>(frame)));
      const std::uint64_t written = loop_->state.output_written;
      const std::uint64_t frames_before = rt_.frames.load();
      const std::uint64_t rendered = render_pass();
      met = rendered == n;
      n = rendered;
      // A pass of another length: finish the crossfade and try again on the next pass.
      while (rt_.outgoing != nullptr) render_pass();
      collect_retired();
      if (!met) {
        b_.ring.clear();
        continue;
      }
      EXPECT_EQ(rt_.revision.load(), c.revision);
      EXPECT_EQ(rt_.revision_frame.load(), frames_before + frame + 1);
      ASSERT_EQ(b_.ring.count, 1u);
      EXPECT_EQ(b_.ring.entries[b_.ring.head].revision, c.revision);
      EXPECT_EQ(b_.ring.entries[b_.ring.head].frame, written + frame + 1);
      EXPECT_EQ(loop_->state.last_seen_revision, c.revision);
    }
    ASSERT_TRUE(met) << "no pass of the length before it";
    // Played out: the listener hears the revision, and the ring is empty.
    for (int i = 0; i < 100 && b_.ring.count != 0; ++i) ASSERT_TRUE(loop_->pass());
    EXPECT_EQ(b_.ring.count, 0u);
    EXPECT_EQ(rt_.audible_revision.load(), c.revision);
  }
}

}  // namespace
