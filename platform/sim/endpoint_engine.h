// The endpoint engine: the state of endpoints and their streams, and the engine that ticks
// each endpoint on its own clock (sim_audio.h describes what a tick does). Everything here
// runs under the system's lock.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <vector>

#include "platform/sim/failure_rules.h"
#include "platform/sim/sim_audio.h"
#include "platform/windows/core_audio.h"

namespace corvane::platform::sim {

struct Packet {
  std::vector<float> data;
  std::uint32_t frames;
  win::DWORD flags;
  std::uint64_t position;
  std::int64_t qpc;
};

struct Endpoint;

struct StreamState {
  int number = 0;
  Endpoint* ep = nullptr;
  bool registered = false;
  bool initialized = false;
  bool loopback = false;
  bool event_driven = false;
  std::uint32_t client3_period = 0;  // period asked through the minimum-period extension
  std::uint32_t render_number = 0;   // n-th render stream initialised on the endpoint
  win::WAVEFORMATEXTENSIBLE format{};
  std::uint32_t rate = 0;
  std::uint32_t channels = 0;
  std::uint32_t buffer_frames = 0;
  bool started = false;
  win::HANDLE event = nullptr;
  std::uint64_t rate_acc = 0;  // fractional stream frames per tick (rate conversion)
  // Render side.
  std::vector<float> ring;
  std::vector<float> staging;
  std::uint32_t read_pos = 0;
  std::uint32_t padding = 0;
  bool get_pending = false;
  std::uint32_t get_frames = 0;
  std::uint64_t played = 0;        // frames the engine took
  std::uint32_t last_taken = 0;    // frames taken at the last tick
  std::int64_t last_tick_hns = 0;  // 0: no tick since the start
  double stopped_position = 0.0;   // the position while stopped
  // Capture side.
  std::deque<Packet> packets;
  std::size_t visible = 0;  // packets delivered (the front ones); the rest wait for a wake
  std::vector<float> odd_data;
  std::uint32_t odd_frames = 0;  // frames of a pending oversized packet
  std::uint32_t queued = 0;
  bool capture_pending = false;
  bool discontinuity_next = false;
  std::uint64_t position = 0;
  std::uint64_t packet_count = 0;
};

struct Endpoint {
  EndpointSpec config;
  int index = 0;
  float volume = 1.0f;
  bool muted = false;
  std::vector<StreamState*> streams;
  int next_stream = 1;
  bool running = false;
  double base_exact = 0.0;  // nominal time of the last tick (no jitter, no rounding)
  std::int64_t base_hns = 0;
  std::int64_t next_tick_hns = 0;
  std::int64_t last_tick_hns = 0;
  std::uint32_t next_period = 0;  // frames the next tick consumes
  std::uint64_t device_frame = 0;
  std::uint64_t rng = 0;
  std::uint64_t noise_rng = 0;
  std::vector<float> mix;
  std::vector<float> sink;
  std::vector<SinkTick> sink_ticks;
  std::vector<Glitch> glitches;
  std::vector<StreamTake> takes;
  std::uint32_t next_render = 1;
  SourceSpec source;                                  // what plays now
  std::vector<Builder::SourceChange> source_changes;  // by time
  std::size_t next_source = 0;
  std::vector<Stall> stalls;
  std::vector<Burst> bursts;
  std::uint64_t burst_tick = 0;  // ticks since a burst window began
  std::vector<PacketMark> marks;
};

// The stream a call is made on, for the failure rules: none, or s (with init_flags >= 0:
// an Initialize call asking for those flags).
struct Target {
  const StreamState* s = nullptr;
  int init_flags = -1;
};

// The stream as the rules see it at the time of the call.
CallStream call_stream(const Target& target);

// A splitmix64 step: the simulator's random numbers.
std::uint64_t splitmix(std::uint64_t& state);

class EndpointEngine {
 public:
  std::vector<std::unique_ptr<Endpoint>> endpoints;
  std::int64_t start_hns = 0;  // when the system was built
  bool sink_on = false;        // ticks record the sink

  // Engine period in frames that streams and holds give the endpoint now.
  static std::uint32_t engine_period(const Endpoint& e);
  static std::int64_t device_period_hns(const Endpoint& e);
  // Frames one tick runs: the engine period, or the device period when that is 0.
  static std::uint32_t tick_frames(const Endpoint& e);

  // Starts the engine when a render stream on it is started, stops it when none is.
  void update_engine(Endpoint& e);
  // The earliest tick due among the running engines, or INT64_MAX.
  std::int64_t next_due() const;
  // Runs every tick due by now, in time order across the endpoints.
  void run_due(std::int64_t now);

  // Frames of a render stream played by now.
  double played_frames(const StreamState& s, std::int64_t now) const;
  // Jitter of a reported performance-counter time, in 100 ns.
  std::int64_t jitter(Endpoint& e);

 private:
  double clock_ratio(const Endpoint& e, std::int64_t t) const;
  float source_sample(Endpoint& e, std::uint64_t frame, std::uint32_t channel);
  bool loopback_held(Endpoint& e, std::int64_t t);

  // One tick, in its stages.
  void tick(Endpoint& e);
  void mix_source(Endpoint& e, std::int64_t t);
  std::uint32_t take_render_streams(Endpoint& e, std::int64_t t);  // glitch frames
  void record_sink(Endpoint& e, std::int64_t t, std::uint32_t glitch_frames,
                   std::uint32_t first_take);
  void hand_out_loopback(Endpoint& e, std::int64_t t, std::int64_t period_start);
  void schedule_next(Endpoint& e);
};

}  // namespace corvane::platform::sim
