// The services of a simulated stream: the capture client, the render client and the
// playback clock. Every method runs through AudioSystem::Impl::call.
#include <algorithm>
#include <cmath>
#include <cstdint>

#include "platform/sim/com_base.h"
#include "platform/windows/time_source.h"

namespace corvane::platform::sim {

namespace {

// Loopback packets wait on the stream in s_->packets, with s_->visible counting those the client
// may take; GetBuffer lends the front one and ReleaseBuffer pops it, capture_pending enforcing
// strict alternation between the two.
class CaptureClient final : public StreamObject<IAudioCaptureClient, IID_IAudioCaptureClient> {
 public:
  CaptureClient(ImplPtr impl, StreamPtr s)
      : StreamObject(std::move(impl), std::move(s), "IAudioCaptureClient::Release") {}
  HRESULT GetBuffer(BYTE** data, UINT32* frames, DWORD* flags, UINT64* device_position,
                    UINT64* qpc) override {
    // Each method runs its body inside impl_->call, named by method, endpoint id and stream, and
    // that wrapper's result is what the caller gets.
    return impl_->call("IAudioCaptureClient::GetBuffer", s_->ep->config.id, Target{s_.get()},
                       [&]() -> HRESULT {
                         if (data == nullptr || frames == nullptr || flags == nullptr)
                           return E_POINTER;
                         // A second GetBuffer before ReleaseBuffer fails here, even when packets
                         // are queued.
                         if (s_->capture_pending) return AUDCLNT_E_OUT_OF_ORDER;
                         // odd_now is read once so the oversized and empty-packet choices in this
                         // call see the same value.
                         const Odd odd = impl_->odd_now;
                         // The oversized answer comes before the empty check, so it is given even
                         // with no packet queued.
                         if (odd == Odd::OversizedPacket)
                           return oversized(data, frames, flags, device_position, qpc);
                         // With nothing visible capture_pending stays false, so the client need
                         // not call ReleaseBuffer after AUDCLNT_S_BUFFER_EMPTY.
                         if (s_->visible == 0) {
                           *data = nullptr;
                           *frames = 0;
                           *flags = 0;
                           return AUDCLNT_S_BUFFER_EMPTY;
                         }
                         // data points into the packet's own storage, valid until ReleaseBuffer
                         // pops it; with Odd::EmptyPacket the count is reported as zero while the
                         // packet stays queued for the next call.
                         Packet& p = s_->packets.front();
                         *data = reinterpret_cast<BYTE*>(p.data.data());
                         *frames = odd == Odd::EmptyPacket ? 0 : p.frames;
                         *flags = p.flags;
                         if (device_position != nullptr) *device_position = p.position;
                         // The packet's stored time goes through counter_hns, so the caller gets
                         // 100-ns units whatever the counter frequency.
                         if (qpc != nullptr) *qpc = static_cast<UINT64>(counter_hns(p.qpc));
                         // Set only after data was handed out, which is what ReleaseBuffer checks
                         // first.
                         s_->capture_pending = true;
                         return S_OK;
                       });
  }
  HRESULT ReleaseBuffer(UINT32 frames) override {
    return impl_->call("IAudioCaptureClient::ReleaseBuffer", s_->ep->config.id, Target{s_.get()},
                       [&]() -> HRESULT {
                         if (!s_->capture_pending) return AUDCLNT_E_OUT_OF_ORDER;
                         // visible is sampled because after an oversized answer on an empty queue
                         // there is no packet to pop.
                         const bool has_packet = s_->visible > 0;
                         // After an oversized answer the expected count is the oversized one: with
                         // a 960-frame buffer and 480-frame ticks that is 1440, so
                         // ReleaseBuffer(480) fails.
                         const std::uint32_t expected =
                             s_->odd_frames != 0 ? s_->odd_frames : s_->packets.front().frames;
                         // Zero is always accepted; it ends the pending state without consuming
                         // anything, so the same packet comes back on the next GetBuffer.
                         if (frames != 0 && frames != expected) return AUDCLNT_E_INVALID_SIZE;
                         s_->capture_pending = false;
                         s_->odd_frames = 0;
                         // The pop subtracts the front packet's own frames from queued, not the
                         // released count: releasing an oversized 1440 removes one 480-frame
                         // packet.
                         if (frames != 0 && has_packet) {
                           s_->queued -= s_->packets.front().frames;
                           s_->packets.pop_front();
                           --s_->visible;
                         }
                         return S_OK;
                       });
  }
  HRESULT GetNextPacketSize(UINT32* frames) override {
    return impl_->call("IAudioCaptureClient::GetNextPacketSize", s_->ep->config.id,
                       Target{s_.get()}, [&]() -> HRESULT {
                         if (frames == nullptr) return E_POINTER;
                         // Reports the same oversized count GetBuffer would hand out, so a client
                         // sizing its read from this call sees more than the buffer holds.
                         if (impl_->odd_now == Odd::OversizedPacket) {
                           *frames = oversized_frames();
                           return S_OK;
                         }
                         *frames = s_->visible == 0 ? 0 : s_->packets.front().frames;
                         return S_OK;
                       });
  }

 private:
  // Always one engine tick past the buffer: 960 + 480 = 1440 frames for a 480-frame period.
  std::uint32_t oversized_frames() const {
    return s_->buffer_frames + EndpointEngine::tick_frames(*s_->ep);
  }
  // Lock held. The front packet (if any) grown past the capture buffer with zeros.
  HRESULT oversized(BYTE** data, UINT32* frames, DWORD* flags, UINT64* device_position,
                    UINT64* qpc) {
    const std::uint32_t n = oversized_frames();
    // odd_data is per-stream scratch, zero-filled to n frames, and stays the lent buffer until
    // ReleaseBuffer; without a packet the answer is silence at the stream's current position and
    // time.
    s_->odd_data.assign(static_cast<std::size_t>(n) * s_->channels, 0.0f);
    *flags = AUDCLNT_BUFFERFLAGS_SILENT;
    if (device_position != nullptr) *device_position = s_->position;
    if (qpc != nullptr) *qpc = static_cast<UINT64>(counter_hns(now_hns()));
    // The front packet's samples fill the start and the rest stays zero, and its flags, position
    // and time replace the silent ones.
    if (s_->visible > 0) {
      const Packet& p = s_->packets.front();
      std::copy(p.data.begin(), p.data.end(), s_->odd_data.begin());
      *flags = p.flags;
      if (device_position != nullptr) *device_position = p.position;
      if (qpc != nullptr) *qpc = static_cast<UINT64>(counter_hns(p.qpc));
    }
    *data = reinterpret_cast<BYTE*>(s_->odd_data.data());
    *frames = n;
    // Remembered so ReleaseBuffer demands this count and not the front packet's.
    s_->odd_frames = n;
    s_->capture_pending = true;
    return S_OK;
  }
};

// Frames reach the ring in two steps: GetBuffer lends the zeroed staging area and ReleaseBuffer
// copies the written frames in behind those already queued, raising padding.
class RenderClient final : public StreamObject<IAudioRenderClient, IID_IAudioRenderClient> {
 public:
  RenderClient(ImplPtr impl, StreamPtr s)
      : StreamObject(std::move(impl), std::move(s), "IAudioRenderClient::Release") {}
  HRESULT GetBuffer(UINT32 frames, BYTE** data) override {
    return impl_->call("IAudioRenderClient::GetBuffer", s_->ep->config.id, Target{s_.get()},
                       [&]() -> HRESULT {
                         if (data == nullptr) return E_POINTER;
                         *data = nullptr;
                         if (s_->get_pending) return AUDCLNT_E_OUT_OF_ORDER;
                         // Free room is buffer_frames minus padding: with 100 of 960 frames
                         // queued, 861 fails and 860 succeeds.
                         if (frames > s_->buffer_frames - s_->padding)
                           return AUDCLNT_E_BUFFER_TOO_LARGE;
                         s_->get_pending = true;
                         s_->get_frames = frames;
                         // The whole staging area is cleared, so frames the caller requests but
                         // does not write read as silence.
                         std::fill(s_->staging.begin(), s_->staging.end(), 0.0f);
                         *data = reinterpret_cast<BYTE*>(s_->staging.data());
                         return S_OK;
                       });
  }
  HRESULT ReleaseBuffer(UINT32 frames, DWORD flags) override {
    return impl_->call(
        "IAudioRenderClient::ReleaseBuffer", s_->ep->config.id, Target{s_.get()}, [&]() -> HRESULT {
          if (!s_->get_pending) return AUDCLNT_E_OUT_OF_ORDER;
          // Releasing fewer frames than were requested is allowed; more is not (101 after a
          // request of 100).
          if (frames > s_->get_frames) return AUDCLNT_E_INVALID_SIZE;
          s_->get_pending = false;
          const std::uint32_t ch = s_->channels;
          for (std::uint32_t k = 0; k < frames; ++k) {
            // Queued frames run from read_pos, so new ones go after padding, wrapping: with 960
            // frames, read_pos 900 and padding 40, frame k = 0 lands at 940 and k = 20 at 0.
            const std::uint32_t frame = (s_->read_pos + s_->padding + k) % s_->buffer_frames;
            for (std::uint32_t c = 0; c < ch; ++c) {
              // With the silent flag the staging samples are never read and zeros are written
              // instead.
              s_->ring[frame * ch + c] =
                  (flags & AUDCLNT_BUFFERFLAGS_SILENT) != 0 ? 0.0f : s_->staging[k * ch + c];
            }
          }
          s_->padding += frames;
          return S_OK;
        });
  }
};

// Positions and frequency are in bytes of float samples: rate × 4 × channels, 384000 per second
// for 48 kHz stereo.
class AudioClock final : public StreamObject<IAudioClock, IID_IAudioClock> {
 public:
  AudioClock(ImplPtr impl, StreamPtr s)
      : StreamObject(std::move(impl), std::move(s), "IAudioClock::Release") {}
  HRESULT GetFrequency(UINT64* frequency) override {
    return impl_->call("IAudioClock::GetFrequency", s_->ep->config.id, Target{s_.get()},
                       [&]() -> HRESULT {
                         // Odd::ZeroFrequency still returns S_OK, so only the value tells a caller
                         // something is off.
                         if (frequency == nullptr) return E_POINTER;
                         *frequency = impl_->odd_now == Odd::ZeroFrequency
                                          ? 0
                                          : static_cast<UINT64>(s_->rate) * 4u * s_->channels;
                         return S_OK;
                       });
  }
  HRESULT GetPosition(UINT64* position, UINT64* qpc) override {
    return impl_->call("IAudioClock::GetPosition", s_->ep->config.id, Target{s_.get()},
                       [&]() -> HRESULT {
                         if (position == nullptr) return E_POINTER;
                         // now is read once so position and timestamp describe the same instant.
                         const std::int64_t now = now_hns();
                         Endpoint& e = *s_->ep;
                         // played_frames is fractional; flooring before scaling keeps the position
                         // a whole number of frames: 240.24 stereo frames give 1920 bytes.
                         const double frames = impl_->played_frames(*s_, now);
                         *position = static_cast<UINT64>(std::floor(frames)) * 4u * s_->channels;
                         // The timestamp is the reading time moved by the endpoint's jitter, then
                         // converted to 100-ns units.
                         if (qpc != nullptr)
                           *qpc = static_cast<UINT64>(counter_hns(now + impl_->jitter(e)));
                         // The real position is computed first; Odd::ZeroPosition overwrites it,
                         // while Odd::PositionNotOk leaves it and only turns the result into
                         // S_FALSE.
                         if (impl_->odd_now == Odd::ZeroPosition) *position = 0;
                         return impl_->odd_now == Odd::PositionNotOk ? S_FALSE : S_OK;
                       });
  }
  // Returns E_NOTIMPL without touching its argument.
  HRESULT GetCharacteristics(DWORD*) override { return E_NOTIMPL; }
};

}  // namespace

// Each factory gives the caller a newly allocated object as a raw interface pointer; the object
// keeps the shared impl and stream it was given for as long as it lives.
IAudioCaptureClient* new_capture_client(ImplPtr impl, StreamPtr s) {
  return new CaptureClient(std::move(impl), std::move(s));
}

IAudioRenderClient* new_render_client(ImplPtr impl, StreamPtr s) {
  return new RenderClient(std::move(impl), std::move(s));
}

IAudioClock* new_audio_clock(ImplPtr impl, StreamPtr s) {
  return new AudioClock(std::move(impl), std::move(s));
}

}  // namespace corvane::platform::sim
