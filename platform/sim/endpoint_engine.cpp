// The endpoint engine: ticks, their mix, the sink record and the loopback packets.
#include "platform/sim/endpoint_engine.h"

#include <algorithm>
#include <cmath>

#include "platform/windows/kernel.h"
#include "platform/windows/time_source.h"

namespace corvane::platform::sim {

using namespace corvane::win;

namespace {

constexpr double kPi = 3.14159265358979323846;

// Uniform in [-1, 1).
double uniform(std::uint64_t& state) {
  // The shift leaves 53 bits. Scaling by 2/2^53 puts the value in [0, 2), and subtracting 1 gives
  // [-1, 1).
  return static_cast<double>(splitmix(state) >> 11) * (2.0 / 9007199254740992.0) - 1.0;
}

std::int64_t ms_to_hns(std::int64_t ms) {
  // Clamping first means the multiplication by 10'000 cannot overflow. An open end of INT64_MAX ms
  // becomes INT64_MAX hns.
  if (ms >= INT64_MAX / 10'000) return INT64_MAX;
  if (ms <= INT64_MIN / 10'000) return INT64_MIN;
  return ms * 10'000;
}

// start + ms as a time, saturating: an open window end (INT64_MAX ms) stays open.
std::int64_t time_after(std::int64_t start, std::int64_t ms) {
  const std::int64_t d = ms_to_hns(ms);
  if (d > 0 && start > INT64_MAX - d) return INT64_MAX;
  if (d < 0 && start < INT64_MIN - d) return INT64_MIN;
  return start + d;
}

// The flags of every mark that lists this packet number are ORed together, so a packet named in
// several marks gets all of their flags.
DWORD marked_flags(const Endpoint& e, std::uint64_t packet) {
  DWORD flags = 0;
  for (const PacketMark& m : e.marks) {
    if (std::find(m.packets.begin(), m.packets.end(), packet) != m.packets.end())
      flags |= m.flags;
  }
  return flags;
}

// Stream frames of one tick of P device frames, carrying the fraction to the next tick.
std::uint32_t stream_frames(StreamState& s, std::uint32_t P, std::uint32_t device_rate) {
  // The remainder carries over from tick to tick, so no frames are lost to rounding. For example,
  // with P=10, stream rate 3 and device rate 4: the first tick gives acc 30, n=7, remainder 2; the
  // next gives 32, n=8, remainder 0. That is 15 frames over two ticks.
  s.rate_acc += static_cast<std::uint64_t>(P) * s.rate;
  const auto n = static_cast<std::uint32_t>(s.rate_acc / device_rate);
  s.rate_acc %= device_rate;
  return n;
}

bool started(const StreamState& s, bool loopback) {
  // A stream counts as started only for its own kind, so render and loopback passes never pick up
  // each other's streams.
  return s.initialized && s.started && s.loopback == loopback;
}

void wake(const StreamState& s) {
  // Only event-driven streams that have an event are signalled; any other stream is left alone.
  if (s.event_driven && s.event != nullptr) SetEvent(s.event);
}

}  // namespace

std::uint64_t splitmix(std::uint64_t& state) {
  std::uint64_t z = (state += 0x9E3779B97F4A7C15ull);
  z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
  z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
  return z ^ (z >> 31);
}

// When Initialize is in progress (init_flags >= 0 and not yet initialized), the stream kind comes
// from the flags. A render stream is predicted to get the endpoint's next_render number and a
// loopback stream gets 0. Once initialized, the recorded values are used. In any other case the
// result stays unknown.
CallStream call_stream(const Target& target) {
  CallStream c;
  if (target.s == nullptr) return c;
  if (target.init_flags >= 0 && !target.s->initialized) {
    c.known = true;
    c.loopback = (static_cast<DWORD>(target.init_flags) & AUDCLNT_STREAMFLAGS_LOOPBACK) != 0;
    c.render_number = c.loopback ? 0 : target.s->ep->next_render;
  } else if (target.s->initialized) {
    c.known = true;
    c.loopback = target.s->loopback;
    c.render_number = target.s->render_number;
  }
  return c;
}

// Returns the smallest client3_period among initialized streams, or the configured default_period
// if no stream has one.
std::uint32_t EndpointEngine::engine_period(const Endpoint& e) {
  std::uint32_t p = 0;
  for (const StreamState* s : e.streams) {
    if (s->initialized && s->client3_period > 0)
      p = p == 0 ? s->client3_period : std::min(p, s->client3_period);
  }
  return p != 0 ? p : e.config.default_period;
}

std::int64_t EndpointEngine::device_period_hns(const Endpoint& e) {
  // A non-negative configured period is used as it is. Otherwise it is derived: 480 frames at
  // 48000 Hz gives 480*1e7/48000 = 100000 hns.
  if (e.config.device_period_hns >= 0) return e.config.device_period_hns;
  return static_cast<std::int64_t>(std::llround(static_cast<double>(e.config.default_period) *
                                                1e7 / static_cast<double>(e.config.rate)));
}

std::uint32_t EndpointEngine::tick_frames(const Endpoint& e) {
  const std::uint32_t p = engine_period(e);
  if (p != 0) return p;
  // This point is reached only when default_period is 0 and no stream has a client3 period. The
  // period is then derived from the device period, for example 100000 hns at 48000 Hz gives 480
  // frames, with a floor of one frame.
  const auto f = static_cast<std::uint32_t>(device_period_hns(e) * e.config.rate / 10'000'000);
  return std::max<std::uint32_t>(f, 1);
}

double EndpointEngine::clock_ratio(const Endpoint& e, std::int64_t t) const {
  const ClockSpec& c = e.config.clock;
  double ppm = c.ppm;
  // Wander is a sine of amplitude wander_ppm, with a period of wander_period_s seconds measured
  // from start_hns. At +100 ppm the ratio is 1.0001, and because schedule_next divides by this
  // ratio, ticks arrive slightly sooner.
  if (c.wander_ppm != 0.0 && c.wander_period_s > 0.0) {
    ppm += c.wander_ppm *
           std::sin(2.0 * kPi * static_cast<double>(t - start_hns) / 1e7 / c.wander_period_s);
  }
  return 1.0 + ppm * 1e-6;
}

void EndpointEngine::update_engine(Endpoint& e) {
  bool want = false;
  for (const StreamState* s : e.streams) {
    if (started(*s, false)) want = true;
  }
  // The engine runs only while at least one render stream is started; loopback streams alone never
  // start it. Starting resets the base clock to now. Stopping only clears the running flag.
  if (want && !e.running) {
    e.running = true;
    e.base_hns = now_hns();
    e.base_exact = static_cast<double>(e.base_hns);
    e.last_tick_hns = e.base_hns;
    schedule_next(e);
  } else if (!want && e.running) {
    e.running = false;
  }
}

std::int64_t EndpointEngine::next_due() const {
  // Returns INT64_MAX when no endpoint is running.
  std::int64_t due = INT64_MAX;
  for (const auto& e : endpoints) {
    if (e->running) due = std::min(due, e->next_tick_hns);
  }
  return due;
}

void EndpointEngine::run_due(std::int64_t now) {
  // Each tick reschedules its endpoint, so this loop keeps running the earliest due tick until
  // none is due by now. A late endpoint therefore catches up tick by tick. On equal due times, the
  // strict < picks the earlier endpoint in the list.
  for (;;) {
    Endpoint* first = nullptr;
    for (auto& e : endpoints) {
      if (e->running && e->next_tick_hns <= now &&
          (first == nullptr || e->next_tick_hns < first->next_tick_hns)) {
        first = e.get();
      }
    }
    if (first == nullptr) return;
    tick(*first);
  }
}

// Those taken at the last tick play out over the following period on the endpoint's clock.
double EndpointEngine::played_frames(const StreamState& s, std::int64_t now) const {
  if (!s.started) return s.stopped_position;
  // Counts the frames that are fully played, then adds the part of the last take that has elapsed
  // since that tick. The added part is clamped to the range 0 to last_taken. For example, with
  // last_taken 480 at 48000 Hz, 5 ms after the tick adds about 240 frames.
  double frames = static_cast<double>(s.played - s.last_taken);
  if (s.last_tick_hns > 0) {
    const double elapsed = static_cast<double>(now - s.last_tick_hns) / 1e7;
    const double advanced = elapsed * static_cast<double>(s.rate) * clock_ratio(*s.ep, now);
    frames += std::min(static_cast<double>(s.last_taken), std::max(advanced, 0.0));
  }
  return frames;
}

std::int64_t EndpointEngine::jitter(Endpoint& e) {
  // timestamp_jitter_us times 10 converts to hns, so the offset is uniform within plus or minus
  // that many microseconds.
  if (e.config.clock.timestamp_jitter_us <= 0.0) return 0;
  return static_cast<std::int64_t>(
      std::llround(uniform(e.rng) * e.config.clock.timestamp_jitter_us * 10.0));
}

float EndpointEngine::source_sample(Endpoint& e, std::uint64_t frame, std::uint32_t channel) {
  const SourceSpec& s = e.source;
  switch (s.kind) {
    case SourceKind::Silence:
      return 0.0f;
    case SourceKind::Sine:
      return static_cast<float>(s.amplitude *
                                std::sin(2.0 * kPi * s.frequency_hz * static_cast<double>(frame) /
                                         static_cast<double>(e.config.rate)));
    case SourceKind::Impulses:
      // An impulse falls on frames offset, offset+interval, and so on; for example, offset 10 and
      // interval 100 give 10, 110, 210. An interval of 0 gives silence.
      return frame >= s.impulse_offset && s.impulse_interval > 0 &&
                     (frame - s.impulse_offset) % s.impulse_interval == 0
                 ? static_cast<float>(s.amplitude)
                 : 0.0f;
    case SourceKind::Noise:
      // Draws from noise_rng, which mix_source reseeds from noise_seed at each source change, so
      // the noise sequence restarts with every change.
      return static_cast<float>(s.amplitude * uniform(e.noise_rng));
    case SourceKind::File: {
      const SourceFile& f = *s.file;
      // Channels beyond the file's own channels are silent, and frames loop modulo the file's
      // length.
      if (channel >= f.channels) return 0.0f;
      return f.samples[static_cast<std::size_t>(frame % f.frames) * f.channels + channel];
    }
  }
  return 0.0f;
}

// Whether the loopback packets of the tick at t wait for a later wake.
bool EndpointEngine::loopback_held(Endpoint& e, std::int64_t t) {
  // A loopback stall holds every tick in the window [from, to).
  for (const Stall& st : e.stalls) {
    if (st.kind == StallKind::Loopback && t >= time_after(start_hns, st.from_ms) &&
        t < time_after(start_hns, st.to_ms)) {
      return true;
    }
  }
  for (const Burst& b : e.bursts) {
    // The first burst whose window contains t decides. In each cycle, every-1 ticks deliver,
    // ticks-1 ticks hold, and the last tick delivers. For example, every=3 and ticks=2 give a
    // cycle of 4: phases 0 and 1 deliver, 2 holds, and 3 releases two packets together.
    if (t < time_after(start_hns, b.from_ms) || t >= time_after(start_hns, b.to_ms)) continue;
    const std::uint64_t every = std::max<std::uint32_t>(b.every, 1);
    const std::uint64_t cycle = every - 1 + std::max<std::uint32_t>(b.ticks, 1);
    const std::uint64_t phase = e.burst_tick++ % cycle;
    return phase >= every - 1 && phase + 1 < cycle;
  }
  // Outside every burst window the counter resets, so the next burst window starts at phase 0.
  e.burst_tick = 0;
  return false;
}

void EndpointEngine::tick(Endpoint& e) {
  // The scheduled time is used rather than the current time, so a tick that runs late keeps its
  // own timestamp.
  const std::int64_t t = e.next_tick_hns;
  const std::int64_t period_start = e.last_tick_hns;
  const auto first_take = static_cast<std::uint32_t>(e.takes.size());
  mix_source(e, t);
  const std::uint32_t glitch_frames = take_render_streams(e, t);
  if (sink_on) record_sink(e, t, glitch_frames, first_take);
  hand_out_loopback(e, t, period_start);
  // The order matters: the source mix comes first, then the render takes are added, then the sink
  // records, then loopback copies the finished mix. device_frame advances only afterwards because
  // mix_source reads frames from the current value.
  e.device_frame += e.next_period;
  e.last_tick_hns = t;
  schedule_next(e);
}

// The mix starts as the endpoint's source (switched first to the one due by t).
void EndpointEngine::mix_source(Endpoint& e, std::int64_t t) {
  // Every change due by t is applied in order, and the last one wins.
  while (e.next_source < e.source_changes.size() &&
         time_after(start_hns, e.source_changes[e.next_source].at_ms) <= t) {
    e.source = e.source_changes[e.next_source++].source;
    e.noise_rng = e.source.noise_seed;
  }
  const std::uint32_t P = e.next_period;
  const std::uint32_t ch = e.config.channels;
  // The mix is interleaved and holds P frames of the endpoint's channels.
  e.mix.assign(static_cast<std::size_t>(P) * ch, 0.0f);
  for (std::uint32_t k = 0; k < P; ++k) {
    for (std::uint32_t c = 0; c < ch; ++c)
      e.mix[k * ch + c] = source_sample(e, e.device_frame + k, c);
  }
}

// Takes one period from every started render stream into the mix; a stream that runs dry
// is a glitch of the frames it could not give.
std::uint32_t EndpointEngine::take_render_streams(Endpoint& e, std::int64_t t) {
  const std::uint32_t P = e.next_period;
  const std::uint32_t ch = e.config.channels;
  std::uint32_t glitch_frames = 0;
  for (StreamState* s : e.streams) {
    if (!started(*s, false)) continue;
    const std::uint32_t need = stream_frames(*s, P, e.config.rate);
    // need is in the stream's own rate. The take is limited by padding, and any shortfall is
    // logged as a glitch under the stream's number.
    const std::uint32_t take = std::min(need, s->padding);
    if (take < need) e.glitches.push_back(Glitch{t, need - take, s->number});
    glitch_frames += need - take;
    if (sink_on) e.takes.push_back(StreamTake{s->number, take, need - take});
    if (need > 0) {
      const std::uint32_t shared = std::min(s->channels, ch);
      for (std::uint32_t k = 0; k < P; ++k) {
        // Nearest-lower resampling: device frame k reads stream frame k*need/P. Device frames that
        // map past the take keep only the source.
        const auto j = static_cast<std::uint32_t>(static_cast<std::uint64_t>(k) * need / P);
        if (j >= take) continue;
        const std::uint32_t frame = (s->read_pos + j) % s->buffer_frames;
        // Only the channels that both sides share are mixed. Extra stream channels are dropped,
        // and extra device channels get nothing from the stream.
        for (std::uint32_t c = 0; c < shared; ++c)
          e.mix[k * ch + c] += s->ring[frame * s->channels + c];
      }
    }
    // The buffer_frames guard avoids taking a modulo by zero.
    s->read_pos = s->buffer_frames > 0 ? (s->read_pos + take) % s->buffer_frames : 0;
    s->padding -= take;
    s->played += take;
    s->last_taken = take;
    s->last_tick_hns = t;
    // The stream is woken after every tick, even when nothing was taken.
    wake(*s);
  }
  return glitch_frames;
}

void EndpointEngine::record_sink(Endpoint& e, std::int64_t t, std::uint32_t glitch_frames,
                                 std::uint32_t first_take) {
  e.sink.insert(e.sink.end(), e.mix.begin(), e.mix.end());
  // The take count is the number of entries this tick appended after first_take.
  e.sink_ticks.push_back(SinkTick{e.device_frame, t, e.next_period, glitch_frames, first_take,
                                  static_cast<std::uint32_t>(e.takes.size()) - first_take});
}

// One packet of the mix for every started loopback stream, delivered at once unless a
// stall or burst holds it; a packet the capture buffer cannot take is lost.
void EndpointEngine::hand_out_loopback(Endpoint& e, std::int64_t t, std::int64_t period_start) {
  const std::uint32_t P = e.next_period;
  const std::uint32_t ch = e.config.channels;
  const bool held = loopback_held(e, t);
  for (StreamState* s : e.streams) {
    if (!started(*s, true)) continue;
    const std::uint32_t n = stream_frames(*s, P, e.config.rate);
    const bool deliver = !held && s->visible < s->packets.size();
    // When the capture buffer has no room, the packet's frames are lost, but position still
    // advances and the next packet carries a discontinuity flag. Packets held earlier are still
    // released unless this tick is held.
    if (n == 0 || s->queued + n > s->buffer_frames) {
      if (n != 0) {
        s->position += n;
        s->discontinuity_next = true;
      }
      if (deliver) {
        s->visible = s->packets.size();
        wake(*s);
      }
      continue;
    }
    Packet p;
    p.frames = n;
    p.data.assign(static_cast<std::size_t>(n) * s->channels, 0.0f);
    const std::uint32_t shared = std::min(s->channels, ch);
    bool silent = true;
    for (std::uint32_t j = 0; j < n; ++j) {
      // Each packet frame j copies mix frame j*P/n, mapping stream-rate frames back onto device
      // frames.
      const auto k = static_cast<std::uint32_t>(static_cast<std::uint64_t>(j) * P / n);
      for (std::uint32_t c = 0; c < shared; ++c) {
        const float v = e.mix[k * ch + c];
        p.data[j * s->channels + c] = v;
        if (v != 0.0f) silent = false;
      }
    }
    ++s->packet_count;
    // A packet is flagged silent when every shared sample is zero; the extra stream channels are
    // zero-filled anyway.
    p.flags = silent ? AUDCLNT_BUFFERFLAGS_SILENT : 0;
    if (s->discontinuity_next) p.flags |= AUDCLNT_BUFFERFLAGS_DATA_DISCONTINUITY;
    s->discontinuity_next = false;
    // packet_count counts only the packets actually built, starting at 1, so every Nth built
    // packet gets a timestamp error flag.
    if (e.config.timestamp_error_every > 0 &&
        s->packet_count % e.config.timestamp_error_every == 0) {
      p.flags |= AUDCLNT_BUFFERFLAGS_TIMESTAMP_ERROR;
    }
    p.flags |= marked_flags(e, s->packet_count);
    p.position = s->position;
    // The timestamp is the start of the period, which is the previous tick's time, plus optional
    // jitter.
    p.qpc = period_start + jitter(e);
    s->position += n;
    s->queued += n;
    s->packets.push_back(std::move(p));
    // A held packet is queued but left invisible. The next unheld delivery exposes every queued
    // packet at once.
    if (held) continue;
    s->visible = s->packets.size();
    wake(*s);
  }
}

void EndpointEngine::schedule_next(Endpoint& e) {
  e.next_period = tick_frames(e);
  // The period length follows the clock ratio taken at base_hns. base_exact accumulates in double
  // so rounding to whole hns does not drift. Tick jitter goes only into due, so it never builds up
  // over time.
  const double seconds = static_cast<double>(e.next_period) /
                         (static_cast<double>(e.config.rate) * clock_ratio(e, e.base_hns));
  e.base_exact += seconds * 1e7;
  e.base_hns = static_cast<std::int64_t>(std::llround(e.base_exact));
  std::int64_t due = e.base_hns;
  if (e.config.clock.tick_jitter_us > 0.0) {
    due += static_cast<std::int64_t>(
        std::llround(uniform(e.rng) * e.config.clock.tick_jitter_us * 10.0));
  }
  // A tick due inside an engine stall waits for its end; the clock goes on from there.
  for (bool moved = true; moved;) {
    moved = false;
    for (const Stall& st : e.stalls) {
      if (st.kind != StallKind::Engine) continue;
      const std::int64_t from = time_after(start_hns, st.from_ms);
      const std::int64_t to = time_after(start_hns, st.to_ms);
      if (due >= from && due < to) {
        due = to;
        e.base_hns = to;
        e.base_exact = static_cast<double>(to);
        moved = true;
      }
    }
  }
  // A tick is always scheduled strictly after the previous one, even with negative jitter, so
  // run_due keeps moving forward.
  e.next_tick_hns = std::max(due, e.last_tick_hns + 1);
}

}  // namespace corvane::platform::sim
