// The simulated audio client: stream initialisation (IAudioClient and IAudioClient3),
// the stream's state, its event and its services. Every method runs through
// AudioSystem::Impl::call.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>

#include "platform/sim/com_base.h"
#include "platform/windows/kernel.h"
#include "platform/windows/time_source.h"

namespace corvane::platform::sim {

namespace {

// True for 32-bit samples tagged IEEE float, or tagged extensible with at least the 22-byte
// extension and a float subformat. Every other tag or width is rejected.
bool is_float32(const WAVEFORMATEX* f) {
  if (f->wBitsPerSample != 32) return false;
  if (f->wFormatTag == WAVE_FORMAT_IEEE_FLOAT) return true;
  if (f->wFormatTag != WAVE_FORMAT_EXTENSIBLE || f->cbSize < 22) return false;
  const auto* x = reinterpret_cast<const WAVEFORMATEXTENSIBLE*>(f);
  return x->SubFormat == KSDATAFORMAT_SUBTYPE_IEEE_FLOAT;
}

// Builds the endpoint's 32-bit float mix format in CoTaskMemAlloc memory, which the caller frees
// with CoTaskMemFree. With 2 channels at 48000 Hz, nBlockAlign is 8 and nAvgBytesPerSec is 384000.
// cbSize is 22 only in the extensible form.
WAVEFORMATEX* mix_format_copy(const EndpointSpec& config) {
  auto* x = static_cast<WAVEFORMATEXTENSIBLE*>(CoTaskMemAlloc(sizeof(WAVEFORMATEXTENSIBLE)));
  std::memset(x, 0, sizeof *x);
  x->Format.wFormatTag = config.extensible ? WAVE_FORMAT_EXTENSIBLE : WAVE_FORMAT_IEEE_FLOAT;
  x->Format.nChannels = config.channels;
  x->Format.nSamplesPerSec = config.rate;
  x->Format.nBlockAlign = static_cast<WORD>(4 * config.channels);
  x->Format.nAvgBytesPerSec = config.rate * 4u * config.channels;
  x->Format.wBitsPerSample = 32;
  x->Format.cbSize = config.extensible ? 22 : 0;
  if (config.extensible) {
    x->Samples.wValidBitsPerSample = 32;
    x->dwChannelMask = config.channel_mask;
    x->SubFormat = KSDATAFORMAT_SUBTYPE_IEEE_FLOAT;
  }
  return &x->Format;
}

// Answers IAudioClient3 too where the endpoint has the minimum-period extension.
class AudioClient final : public ComObject<IAudioClient3, IID_IAudioClient> {
 public:
  // The stream state gets a custom deleter that unregisters it from its endpoint, closes the
  // engine's own event handle and then frees it. keep holds the Impl alive for as long as the
  // deleter exists, so unregister always has the lock and stream list to work on.
  AudioClient(ImplPtr impl, Endpoint* ep)
      : ComObject(std::move(impl), ep, "IAudioClient::Release") {
    AudioSystem::Impl* raw = impl_.get();
    ImplPtr keep = impl_;
    s_ = StreamPtr(new StreamState, [raw, keep](StreamState* s) {
      raw->unregister(s);
      if (s->event != nullptr) CloseHandle(s->event);
      delete s;
    });
    s_->ep = ep;
  }
  // Lets QueryInterface hand out IAudioClient3 only where the endpoint's config sets client3. On
  // other endpoints the client is a plain IAudioClient.
  bool also_answers(REFIID iid) const override {
    return iid == IID_IAudioClient3 && s_->ep->config.client3;
  }

  // Only shared mode is accepted. The buffer duration is used, and no engine period is fixed
  // (client3_period 0). The flags also go into the Target that call receives.
  HRESULT Initialize(AUDCLNT_SHAREMODE mode, DWORD flags, REFERENCE_TIME duration, REFERENCE_TIME,
                     const WAVEFORMATEX* format, LPCGUID) override {
    return impl_->call("IAudioClient::Initialize", s_->ep->config.id,
                       Target{s_.get(), static_cast<int>(flags)}, [&]() -> HRESULT {
                         if (mode != AUDCLNT_SHAREMODE_SHARED)
                           return AUDCLNT_E_EXCLUSIVE_MODE_NOT_ALLOWED;
                         return init_locked(flags, duration, 0, format);
                       });
  }
  HRESULT GetBufferSize(UINT32* frames) override {
    return impl_->call("IAudioClient::GetBufferSize", s_->ep->config.id, Target{s_.get()},
                       [&]() -> HRESULT {
                         if (frames == nullptr) return E_POINTER;
                         if (!s_->initialized) return AUDCLNT_E_NOT_INITIALIZED;
                         *frames = s_->buffer_frames;
                         return S_OK;
                       });
  }
  // Loopback streams report the frames in the packets now visible to the reader. Render streams
  // report the queued padding. The PaddingOverBuffer odd case reports one frame more than the
  // buffer holds.
  HRESULT GetCurrentPadding(UINT32* frames) override {
    return impl_->call("IAudioClient::GetCurrentPadding", s_->ep->config.id, Target{s_.get()},
                       [&]() -> HRESULT {
                         if (frames == nullptr) return E_POINTER;
                         if (!s_->initialized) return AUDCLNT_E_NOT_INITIALIZED;
                         if (impl_->odd_now == Odd::PaddingOverBuffer) {
                           *frames = s_->buffer_frames + 1;
                           return S_OK;
                         }
                         if (s_->loopback) {
                           std::uint32_t delivered = 0;
                           for (std::size_t i = 0; i < s_->visible; ++i)
                             delivered += s_->packets[i].frames;
                           *frames = delivered;
                         } else {
                           *frames = s_->padding;
                         }
                         return S_OK;
                       });
  }
  HRESULT GetMixFormat(WAVEFORMATEX** format) override {
    return impl_->call("IAudioClient::GetMixFormat", s_->ep->config.id, Target{s_.get()},
                       [&]() -> HRESULT {
                         if (format == nullptr) return E_POINTER;
                         *format = mix_format_copy(s_->ep->config);
                         return S_OK;
                       });
  }
  // The minimum period is converted from frames to 100-ns units, rounded to nearest. For 105
  // frames at 44100 Hz, 105 × 1e7 / 44100 = 23809.5…, which rounds to 23810.
  HRESULT GetDevicePeriod(REFERENCE_TIME* default_period, REFERENCE_TIME* minimum_period) override {
    return impl_->call(
        "IAudioClient::GetDevicePeriod", s_->ep->config.id, Target{s_.get()}, [&]() -> HRESULT {
          const Endpoint& e = *s_->ep;
          if (default_period != nullptr) *default_period = EndpointEngine::device_period_hns(e);
          if (minimum_period != nullptr) {
            *minimum_period =
                static_cast<REFERENCE_TIME>(std::llround(static_cast<double>(e.config.min_period) *
                                                         1e7 / static_cast<double>(e.config.rate)));
          }
          return S_OK;
        });
  }
  // An event-driven stream needs its event before it can start. last_taken restarts counting from
  // the position saved by the last Stop. update_engine then lets the endpoint's engine see the
  // newly started stream.
  HRESULT Start() override {
    return impl_->call("IAudioClient::Start", s_->ep->config.id, Target{s_.get()},
                       [&]() -> HRESULT {
                         if (!s_->initialized) return AUDCLNT_E_NOT_INITIALIZED;
                         if (s_->started) return AUDCLNT_E_NOT_STOPPED;
                         if (s_->event_driven && s_->event == nullptr)
                           return AUDCLNT_E_EVENTHANDLE_NOT_SET;
                         s_->started = true;
                         s_->last_taken = static_cast<std::uint32_t>(
                             s_->played - static_cast<std::uint64_t>(s_->stopped_position));
                         s_->last_tick_hns = 0;
                         impl_->update_engine(*s_->ep);
                         return S_OK;
                       });
  }
  // Stopping an already stopped stream is S_FALSE, not an error. The position is floored to whole
  // frames, so a later Start measures from a frame boundary.
  HRESULT Stop() override {
    return impl_->call("IAudioClient::Stop", s_->ep->config.id, Target{s_.get()}, [&]() -> HRESULT {
      if (!s_->initialized) return AUDCLNT_E_NOT_INITIALIZED;
      if (!s_->started) return S_FALSE;
      s_->stopped_position = std::floor(impl_->played_frames(*s_, now_hns()));
      s_->started = false;
      s_->last_tick_hns = 0;
      impl_->update_engine(*s_->ep);
      return S_OK;
    });
  }
  // Refused while the stream runs or a GetBuffer is outstanding. Otherwise every counter and queue
  // returns to its state straight after Initialize; the buffer and format are kept.
  HRESULT Reset() override {
    return impl_->call("IAudioClient::Reset", s_->ep->config.id, Target{s_.get()},
                       [&]() -> HRESULT {
                         if (!s_->initialized) return AUDCLNT_E_NOT_INITIALIZED;
                         if (s_->started) return AUDCLNT_E_NOT_STOPPED;
                         if (s_->get_pending || s_->capture_pending) return AUDCLNT_E_BUFFER_ERROR;
                         s_->padding = 0;
                         s_->read_pos = 0;
                         s_->played = 0;
                         s_->last_taken = 0;
                         s_->stopped_position = 0.0;
                         s_->packets.clear();
                         s_->visible = 0;
                         s_->queued = 0;
                         s_->position = 0;
                         return S_OK;
                       });
  }
  // Valid only for streams initialised with the event-callback flag. A second call replaces and
  // closes the previous duplicate, so the stream never holds more than one handle.
  HRESULT SetEventHandle(HANDLE event) override {
    return impl_->call("IAudioClient::SetEventHandle", s_->ep->config.id, Target{s_.get()},
                       [&]() -> HRESULT {
                         if (event == nullptr) return E_INVALIDARG;
                         if (!s_->initialized) return AUDCLNT_E_NOT_INITIALIZED;
                         if (!s_->event_driven) return AUDCLNT_E_EVENTHANDLE_NOT_EXPECTED;
                         // The engine keeps a handle of its own, as the system's does: the
                         // caller may close its event while the stream still runs.
                         HANDLE own = duplicate_handle(event);
                         if (own == nullptr) return E_OUTOFMEMORY;
                         if (s_->event != nullptr) CloseHandle(s_->event);
                         s_->event = own;
                         return S_OK;
                       });
  }
  // The capture client is offered only on loopback streams and the render client only on the
  // others; the clock is offered on both. *out is cleared first, so it is null on every failure.
  HRESULT GetService(REFIID iid, void** out) override {
    return impl_->call("IAudioClient::GetService", s_->ep->config.id, Target{s_.get()},
                       [&]() -> HRESULT {
                         if (out == nullptr) return E_POINTER;
                         *out = nullptr;
                         if (!s_->initialized) return AUDCLNT_E_NOT_INITIALIZED;
                         if (iid == IID_IAudioCaptureClient) {
                           if (!s_->loopback) return AUDCLNT_E_WRONG_ENDPOINT_TYPE;
                           *out = new_capture_client(impl_, s_);
                           return S_OK;
                         }
                         if (iid == IID_IAudioRenderClient) {
                           if (s_->loopback) return AUDCLNT_E_WRONG_ENDPOINT_TYPE;
                           *out = new_render_client(impl_, s_);
                           return S_OK;
                         }
                         if (iid == IID_IAudioClock) {
                           *out = new_audio_clock(impl_, s_);
                           return S_OK;
                         }
                         return E_NOINTERFACE;
                       });
  }

  // These methods are not simulated, and each reports E_NOTIMPL without going through call.
  HRESULT GetStreamLatency(REFERENCE_TIME*) override { return E_NOTIMPL; }
  HRESULT IsFormatSupported(AUDCLNT_SHAREMODE, const WAVEFORMATEX*, WAVEFORMATEX**) override {
    return E_NOTIMPL;
  }
  HRESULT IsOffloadCapable(AUDIO_STREAM_CATEGORY, BOOL*) override { return E_NOTIMPL; }
  HRESULT SetClientProperties(const AudioClientProperties*) override { return E_NOTIMPL; }
  HRESULT GetBufferSizeLimits(const WAVEFORMATEX*, BOOL, REFERENCE_TIME*,
                              REFERENCE_TIME*) override {
    return E_NOTIMPL;
  }

  // No Target is passed, unlike the stream methods. The format must be 32-bit float at the
  // endpoint's own rate and channel count, and the four periods come straight from the config.
  HRESULT GetSharedModeEnginePeriod(const WAVEFORMATEX* format, UINT32* def, UINT32* fundamental,
                                    UINT32* min, UINT32* max) override {
    return impl_->call("IAudioClient3::GetSharedModeEnginePeriod", s_->ep->config.id,
                       [&]() -> HRESULT {
                         if (format == nullptr || def == nullptr || fundamental == nullptr ||
                             min == nullptr || max == nullptr) {
                           return E_POINTER;
                         }
                         const EndpointSpec& config = s_->ep->config;
                         if (!is_float32(format) || format->nSamplesPerSec != config.rate ||
                             format->nChannels != config.channels) {
                           return AUDCLNT_E_UNSUPPORTED_FORMAT;
                         }
                         *def = config.default_period;
                         *fundamental = config.fundamental_period;
                         *min = config.min_period;
                         *max = config.max_period;
                         return S_OK;
                       });
  }
  // Returns a fresh mix format the caller must free, together with the period the engine runs at
  // now.
  HRESULT GetCurrentSharedModeEnginePeriod(WAVEFORMATEX** format, UINT32* period) override {
    return impl_->call("IAudioClient3::GetCurrentSharedModeEnginePeriod", s_->ep->config.id,
                       [&]() -> HRESULT {
                         if (format == nullptr || period == nullptr) return E_POINTER;
                         *format = mix_format_copy(s_->ep->config);
                         *period = EndpointEngine::engine_period(*s_->ep);
                         return S_OK;
                       });
  }
  // The period must lie between min and max and sit a whole number of fundamentals above min. With
  // held_spec, 126 and 441 pass, while 110 (5 frames above 105) fails with E_INVALIDARG.
  HRESULT InitializeSharedAudioStream(DWORD flags, UINT32 period, const WAVEFORMATEX* format,
                                      LPCGUID) override {
    return impl_->call(
        "IAudioClient3::InitializeSharedAudioStream", s_->ep->config.id,
        Target{s_.get(), static_cast<int>(flags)}, [&]() -> HRESULT {
          const EndpointSpec& config = s_->ep->config;
          if (period < config.min_period || period > config.max_period ||
              (config.fundamental_period > 0 && period != config.min_period &&
               (period - config.min_period) % config.fundamental_period != 0)) {
            return E_INVALIDARG;
          }
          if (format == nullptr) return E_POINTER;
          if (format->nSamplesPerSec != config.rate || format->nChannels != config.channels) {
            return AUDCLNT_E_UNSUPPORTED_FORMAT;
          }
          // Another initialised stream that fixed a different period locks the engine's
          // periodicity. Streams set up through Initialize have client3_period 0 and never lock
          // it.
          for (const StreamState* other : s_->ep->streams) {
            if (other != s_.get() && other->initialized && other->client3_period > 0 &&
                other->client3_period != period) {
              return AUDCLNT_E_ENGINE_PERIODICITY_LOCKED;
            }
          }
          return init_locked(flags, 0, period, format);
        });
  }

 private:
  // Lock held.
  HRESULT init_locked(DWORD flags, REFERENCE_TIME duration, std::uint32_t client3_period,
                      const WAVEFORMATEX* format) {
    if (s_->initialized) return AUDCLNT_E_ALREADY_INITIALIZED;
    if (format == nullptr) return E_POINTER;
    Endpoint& e = *s_->ep;
    if (!is_float32(format) || format->nChannels == 0 || format->nSamplesPerSec == 0) {
      return AUDCLNT_E_UNSUPPORTED_FORMAT;
    }
    // Without the auto-convert flag the stream's rate and channels must equal the endpoint's. With
    // it, any nonzero rate and channel count are taken, and the ring is sized at the stream's
    // rate.
    const bool convert = (flags & AUDCLNT_STREAMFLAGS_AUTOCONVERTPCM) != 0;
    if (!convert &&
        (format->nSamplesPerSec != e.config.rate || format->nChannels != e.config.channels)) {
      return AUDCLNT_E_UNSUPPORTED_FORMAT;
    }
    std::memset(&s_->format, 0, sizeof s_->format);
    std::memcpy(&s_->format, format,
                format->wFormatTag == WAVE_FORMAT_EXTENSIBLE ? sizeof(WAVEFORMATEXTENSIBLE)
                                                             : sizeof(WAVEFORMATEX));
    s_->rate = format->nSamplesPerSec;
    s_->channels = format->nChannels;
    s_->loopback = (flags & AUDCLNT_STREAMFLAGS_LOOPBACK) != 0;
    s_->event_driven = (flags & AUDCLNT_STREAMFLAGS_EVENTCALLBACK) != 0;
    s_->client3_period = client3_period;
    const std::uint32_t engine =
        client3_period != 0 ? client3_period : EndpointEngine::tick_frames(e);
    const std::uint64_t least = std::max<std::uint64_t>(2ull * engine, e.config.min_buffer);
    const auto minimum =
        static_cast<std::uint32_t>((least * s_->rate + e.config.rate - 1) / e.config.rate);
    // A negative duration counts as 0. Otherwise hns are turned into frames rounding up: 100000
    // hns at 48000 Hz gives 480 frames.
    const auto asked = static_cast<std::uint32_t>(
        (static_cast<std::uint64_t>(std::max<REFERENCE_TIME>(duration, 0)) * s_->rate + 9'999'999) /
        10'000'000);
    s_->buffer_frames = std::max(minimum, asked);
    s_->ring.assign(static_cast<std::size_t>(s_->buffer_frames) * s_->channels, 0.0f);
    s_->staging.assign(static_cast<std::size_t>(s_->buffer_frames) * s_->channels, 0.0f);
    // Every stream takes the endpoint's next stream number. Render streams also take a separate
    // render number, which loopback streams never use.
    s_->number = e.next_stream++;
    if (!s_->loopback) s_->render_number = e.next_render++;
    s_->initialized = true;
    // registered tells unregister to remove the stream from the endpoint's list. The list is what
    // the periodicity check and the engine walk.
    s_->registered = true;
    e.streams.push_back(s_.get());
    return S_OK;
  }

  StreamPtr s_;
};
}  // namespace

// Hands out the client as IAudioClient3 whatever the endpoint. Whether IAudioClient3 is reachable
// through QueryInterface still depends on also_answers.
IAudioClient3* new_audio_client(ImplPtr impl, Endpoint* ep) {
  return new AudioClient(std::move(impl), ep);
}

}  // namespace corvane::platform::sim
