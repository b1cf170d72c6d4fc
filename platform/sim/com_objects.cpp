// The COM objects of the simulated endpoint system: the enumerator, devices, clients,
// clocks and endpoint volumes. Every method runs through AudioSystem::Impl::call.
#include "platform/sim/com_objects.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstring>
#include <cwctype>

#include "platform/sim/audio_system_impl.h"
#include "platform/windows/com.h"
#include "platform/windows/core_audio.h"
#include "platform/windows/kernel.h"
#include "platform/windows/time_source.h"

#ifndef _WIN32
#include <fcntl.h>

#include "platform/windows/linux/kernel_internal.h"
#endif

namespace corvane::platform::sim {

using namespace corvane::win;

namespace {

using ImplPtr = std::shared_ptr<AudioSystem::Impl>;

// The IUnknown part of every object: reference counting, QueryInterface answering IUnknown
// and Iid (and what also_answers adds) with the Interface pointer, and the traced last
// release (release_name on ep; null ep: no endpoint). The interfaces have no virtual
// destructor, as the system's have none: the last Release deletes through this class's
// own. Methods the project never calls answer E_NOTIMPL.
template <class Interface, const IID& Iid>
class ComObject : public Interface {
 public:
  // The impl pointer is shared, so the system's inside lives at least as long as any object built
  // on it. ep is null only where the caller passes none (the enumerator), and then the release is
  // traced with an empty endpoint id.
  ComObject(ImplPtr impl, Endpoint* ep, const char* release_name)
      : impl_(std::move(impl)), ep_(ep), release_name_(release_name) {}
  // Runs on the last Release. A derived class's own members, such as AudioClient's stream pointer,
  // are destroyed before this body runs, so a stream's deleter and its unregister run before the
  // owning object's release is traced.
  virtual ~ComObject() {
    impl_->released(release_name_, ep_ != nullptr ? ep_->config.id : std::wstring());
  }
  // Copying would give two objects one count and two deletes, so both copy and assignment are
  // removed.
  ComObject(const ComObject&) = delete;
  ComObject& operator=(const ComObject&) = delete;

  // The count is atomic, so AddRef and Release from different threads lose no updates. The value
  // returned is the new count.
  ULONG AddRef() override { return ++refs_; }
  // At zero the object deletes itself through ComObject's virtual destructor, which reaches the
  // derived class even though Interface has none. After the delete only the local copy of the
  // count is read.
  ULONG Release() override {
    const ULONG left = --refs_;
    if (left == 0) delete this;
    return left;
  }
  // QueryInterface is final, so a subclass can widen what it answers only through also_answers.
  // Every answered iid gets the same Interface pointer.
  HRESULT QueryInterface(REFIID iid, void** out) final {
    // A null out slot fails before the count is touched.
    if (out == nullptr) return E_POINTER;
    // Each success adds one reference, which the caller owns and must Release.
    if (iid == IID_IUnknown || iid == Iid || also_answers(iid)) {
      AddRef();
      *out = static_cast<Interface*>(this);
      return S_OK;
    }
    *out = nullptr;
    // The out slot is cleared on failure, so callers never see a stale pointer.
    return E_NOINTERFACE;
  }

 protected:
  // The hook returns false by default, leaving IUnknown and Iid as the only answers.
  virtual bool also_answers(REFIID) const { return false; }

  // Shared ownership of the system's inside; every call and the destructor go through it.
  ImplPtr impl_;
  // Not owned. The destructor reads its config.id, so the endpoint must outlive the object.
  Endpoint* ep_;

 private:
  // Kept as a pointer, not a copy; each caller in this file passes a string literal.
  const char* release_name_;
  // Starts at 1: the reference held by whoever received the object from new.
  std::atomic<ULONG> refs_{1};
};

// Another handle of the same event; null when none can be made.
HANDLE duplicate_event(HANDLE event) {
#ifdef _WIN32
  // The system-side copy has the same access and is not inheritable, and it stays valid after the
  // caller closes its own handle.
  HANDLE own = nullptr;
  // A failed duplication reports null, which SetEventHandle turns into E_OUTOFMEMORY.
  if (!::DuplicateHandle(::GetCurrentProcess(), event, ::GetCurrentProcess(), &own, 0, FALSE,
                         DUPLICATE_SAME_ACCESS)) {
    return nullptr;
  }
  return own;
#else
  // The fd is duplicated with close-on-exec set. The copy refers to the same open file as the
  // caller's, so the caller may close its own handle.
  const int fd = ::fcntl(event->fd, F_DUPFD_CLOEXEC, 0);
  if (fd < 0) return nullptr;
  // The new kernel object copies the event's kind and manual flag around the new fd. CloseHandle
  // on the stream's event releases it.
  return new win::KernelObject{event->kind, fd, event->manual};
#endif
}

// Accepts 32-bit IEEE float, given either as the plain float tag or as an extensible format with
// the float subformat. For example, a 32-bit WAVE_FORMAT_PCM format answers false.
bool is_float32(const WAVEFORMATEX* f) {
  if (f->wBitsPerSample != 32) return false;
  if (f->wFormatTag == WAVE_FORMAT_IEEE_FLOAT) return true;
  // cbSize must cover the 22 extensible bytes before SubFormat is read, so a short extensible
  // header is rejected, not read past its end.
  if (f->wFormatTag != WAVE_FORMAT_EXTENSIBLE || f->cbSize < 22) return false;
  const auto* x = reinterpret_cast<const WAVEFORMATEXTENSIBLE*>(f);
  return x->SubFormat == KSDATAFORMAT_SUBTYPE_IEEE_FLOAT;
}

// Builds a fresh CoTaskMemAlloc block on each call, which the caller owns and frees. For 48000 Hz
// stereo: nBlockAlign = 4*2 = 8 and nAvgBytesPerSec = 48000*4*2 = 384000.
WAVEFORMATEX* mix_format_copy(const EndpointSpec& config) {
  auto* x = static_cast<WAVEFORMATEXTENSIBLE*>(CoTaskMemAlloc(sizeof(WAVEFORMATEXTENSIBLE)));
  // The whole extensible size is allocated and zeroed even for the plain tag, so every field the
  // plain form leaves unset reads as zero.
  std::memset(x, 0, sizeof *x);
  x->Format.wFormatTag = config.extensible ? WAVE_FORMAT_EXTENSIBLE : WAVE_FORMAT_IEEE_FLOAT;
  x->Format.nChannels = config.channels;
  x->Format.nSamplesPerSec = config.rate;
  x->Format.nBlockAlign = static_cast<WORD>(4 * config.channels);
  x->Format.nAvgBytesPerSec = config.rate * 4u * config.channels;
  x->Format.wBitsPerSample = 32;
  // 22 is the size of the extensible tail that follows WAVEFORMATEX.
  x->Format.cbSize = config.extensible ? 22 : 0;
  if (config.extensible) {
    x->Samples.wValidBitsPerSample = 32;
    x->dwChannelMask = config.channel_mask;
    x->SubFormat = KSDATAFORMAT_SUBTYPE_IEEE_FLOAT;
  }
  // Format is the block's first member, so the caller can free the returned pointer as the whole
  // block.
  return &x->Format;
}

using StreamPtr = std::shared_ptr<StreamState>;

// An object of a stream: it keeps the stream alive.
template <class Interface, const IID& Iid>
class StreamObject : public ComObject<Interface, Iid> {
 public:
  // Base classes are initialised before members, so s->ep is read before s is moved into s_.
  StreamObject(ImplPtr impl, StreamPtr s, const char* release_name)
      : ComObject<Interface, Iid>(std::move(impl), s->ep, release_name), s_(std::move(s)) {}

 protected:
  // Shares the stream with the AudioClient that made it, so the stream's deleter waits until this
  // object is released too.
  StreamPtr s_;
};

// Handed out by GetService only for loopback streams. GetBuffer and ReleaseBuffer must alternate,
// and capture_pending records which one is due.
class CaptureClient final : public StreamObject<IAudioCaptureClient, IID_IAudioCaptureClient> {
 public:
  CaptureClient(ImplPtr impl, StreamPtr s)
      : StreamObject(std::move(impl), std::move(s), "IAudioCaptureClient::Release") {}
  HRESULT GetBuffer(BYTE** data, UINT32* frames, DWORD* flags, UINT64* device_position,
                    UINT64* qpc) override {
    // Target carries the stream, so failure rules can be aimed at one stream's calls.
    return impl_->call("IAudioCaptureClient::GetBuffer", s_->ep->config.id, Target{s_.get()},
                       [&]() -> HRESULT {
                         if (data == nullptr || frames == nullptr || flags == nullptr)
                           return E_POINTER;
                         // A second GetBuffer before ReleaseBuffer fails and leaves the pending
                         // packet as it was.
                         if (s_->capture_pending) return AUDCLNT_E_OUT_OF_ORDER;
                         // call sets odd_now from this call's matched rule just before the body
                         // and clears it just after, so only this call's injection is seen.
                         const Odd odd = impl_->odd_now;
                         if (odd == Odd::OversizedPacket)
                           return oversized(data, frames, flags, device_position, qpc);
                         // An empty queue does not set capture_pending, so a following
                         // ReleaseBuffer answers AUDCLNT_E_OUT_OF_ORDER.
                         if (s_->visible == 0) {
                           *data = nullptr;
                           *frames = 0;
                           *flags = 0;
                           return AUDCLNT_S_BUFFER_EMPTY;
                         }
                         // The packet is lent in place, not copied. It stays at the front until
                         // ReleaseBuffer pops it, so data stays valid until then. Under
                         // EmptyPacket the count reads 0 while the packet stays queued.
                         Packet& p = s_->packets.front();
                         *data = reinterpret_cast<BYTE*>(p.data.data());
                         *frames = odd == Odd::EmptyPacket ? 0 : p.frames;
                         *flags = p.flags;
                         if (device_position != nullptr) *device_position = p.position;
                         if (qpc != nullptr) *qpc = static_cast<UINT64>(p.qpc);
                         s_->capture_pending = true;
                         return S_OK;
                       });
  }
  // frames must be 0 or the whole size just handed out. With a 480-frame front packet, 480 pops
  // it, 0 keeps it for the next GetBuffer, and 240 gives AUDCLNT_E_INVALID_SIZE with the buffer
  // still pending.
  HRESULT ReleaseBuffer(UINT32 frames) override {
    return impl_->call("IAudioCaptureClient::ReleaseBuffer", s_->ep->config.id, Target{s_.get()},
                       [&]() -> HRESULT {
                         if (!s_->capture_pending) return AUDCLNT_E_OUT_OF_ORDER;
                         const bool has_packet = s_->visible > 0;
                         const std::uint32_t expected =
                             s_->odd_frames != 0 ? s_->odd_frames : s_->packets.front().frames;
                         if (frames != 0 && frames != expected) return AUDCLNT_E_INVALID_SIZE;
                         s_->capture_pending = false;
                         s_->odd_frames = 0;
                         // An oversized packet built on an empty queue has nothing to pop, hence
                         // has_packet.
                         if (frames != 0 && has_packet) {
                           // queued counts the frames in the queue, so it drops by the popped
                           // packet's size.
                           s_->queued -= s_->packets.front().frames;
                           s_->packets.pop_front();
                           --s_->visible;
                         }
                         return S_OK;
                       });
  }
  // Under OversizedPacket this reports the same size an oversized GetBuffer hands out. Otherwise
  // it reports the front visible packet, or 0.
  HRESULT GetNextPacketSize(UINT32* frames) override {
    return impl_->call("IAudioCaptureClient::GetNextPacketSize", s_->ep->config.id,
                       Target{s_.get()}, [&]() -> HRESULT {
                         if (frames == nullptr) return E_POINTER;
                         if (impl_->odd_now == Odd::OversizedPacket) {
                           *frames = oversized_frames();
                           return S_OK;
                         }
                         *frames = s_->visible == 0 ? 0 : s_->packets.front().frames;
                         return S_OK;
                       });
  }

 private:
  // One engine tick past the whole buffer. For example, buffer 960 and tick 480 give 1440.
  std::uint32_t oversized_frames() const {
    return s_->buffer_frames + EndpointEngine::tick_frames(*s_->ep);
  }
  // Lock held. The front packet (if any) grown past the capture buffer with zeros.
  HRESULT oversized(BYTE** data, UINT32* frames, DWORD* flags, UINT64* device_position,
                    UINT64* qpc) {
    // A zeroed buffer of n frames in odd_data. The front packet, if any, is copied to its start,
    // and the rest stays silent.
    const std::uint32_t n = oversized_frames();
    s_->odd_data.assign(static_cast<std::size_t>(n) * s_->channels, 0.0f);
    *flags = AUDCLNT_BUFFERFLAGS_SILENT;
    if (device_position != nullptr) *device_position = s_->position;
    // With no packet, the stream's position and the current simulated time are reported, and the
    // flags say silent.
    if (qpc != nullptr) *qpc = static_cast<UINT64>(now_hns());
    if (s_->visible > 0) {
      const Packet& p = s_->packets.front();
      std::copy(p.data.begin(), p.data.end(), s_->odd_data.begin());
      *flags = p.flags;
      if (device_position != nullptr) *device_position = p.position;
      if (qpc != nullptr) *qpc = static_cast<UINT64>(p.qpc);
    }
    *data = reinterpret_cast<BYTE*>(s_->odd_data.data());
    *frames = n;
    // odd_frames makes ReleaseBuffer expect n, not the front packet's size.
    s_->odd_frames = n;
    s_->capture_pending = true;
    return S_OK;
  }
};

// Handed out only for non-loopback streams. The caller writes into staging, and ReleaseBuffer
// copies that into the ring after the frames already queued.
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
                         // A request must fit in the free space. For example, buffer 960 with
                         // padding 700 allows at most 260 frames.
                         if (frames > s_->buffer_frames - s_->padding)
                           return AUDCLNT_E_BUFFER_TOO_LARGE;
                         s_->get_pending = true;
                         s_->get_frames = frames;
                         // staging is cleared on every GetBuffer and holds a whole buffer, so any
                         // allowed request fits, and frames the caller leaves unwritten are
                         // silence.
                         std::fill(s_->staging.begin(), s_->staging.end(), 0.0f);
                         *data = reinterpret_cast<BYTE*>(s_->staging.data());
                         return S_OK;
                       });
  }
  HRESULT ReleaseBuffer(UINT32 frames, DWORD flags) override {
    return impl_->call(
        "IAudioRenderClient::ReleaseBuffer", s_->ep->config.id, Target{s_.get()}, [&]() -> HRESULT {
          if (!s_->get_pending) return AUDCLNT_E_OUT_OF_ORDER;
          // The caller may release fewer frames than it got: having got 260, 100 is accepted and
          // 300 fails. On failure the buffer stays pending.
          if (frames > s_->get_frames) return AUDCLNT_E_INVALID_SIZE;
          s_->get_pending = false;
          const std::uint32_t ch = s_->channels;
          for (std::uint32_t k = 0; k < frames; ++k) {
            // Writes go after the queued frames and wrap. For example, buffer 960, read_pos 900,
            // padding 40 and k 30 give (900+40+30)%960 = 10.
            const std::uint32_t frame = (s_->read_pos + s_->padding + k) % s_->buffer_frames;
            for (std::uint32_t c = 0; c < ch; ++c) {
              // With the silent flag, zeros are written and the staging contents are ignored.
              s_->ring[frame * ch + c] =
                  (flags & AUDCLNT_BUFFERFLAGS_SILENT) != 0 ? 0.0f : s_->staging[k * ch + c];
            }
          }
          s_->padding += frames;
          return S_OK;
        });
  }
};

// Positions are counted in bytes of the stream's format, so frequency and position share the unit
// rate*4*channels.
class AudioClock final : public StreamObject<IAudioClock, IID_IAudioClock> {
 public:
  AudioClock(ImplPtr impl, StreamPtr s)
      : StreamObject(std::move(impl), std::move(s), "IAudioClock::Release") {}
  // For example, 48000 Hz stereo gives 48000*4*2 = 384000 per second. ZeroFrequency reports 0.
  HRESULT GetFrequency(UINT64* frequency) override {
    return impl_->call("IAudioClock::GetFrequency", s_->ep->config.id, Target{s_.get()},
                       [&]() -> HRESULT {
                         if (frequency == nullptr) return E_POINTER;
                         *frequency = impl_->odd_now == Odd::ZeroFrequency
                                          ? 0
                                          : static_cast<UINT64>(s_->rate) * 4u * s_->channels;
                         return S_OK;
                       });
  }
  // Played frames at the current simulated time are floored, then scaled to bytes: 1000.7 frames
  // of stereo give 1000*8 = 8000. qpc is the same time plus the endpoint's jitter.
  HRESULT GetPosition(UINT64* position, UINT64* qpc) override {
    return impl_->call("IAudioClock::GetPosition", s_->ep->config.id, Target{s_.get()},
                       [&]() -> HRESULT {
                         if (position == nullptr) return E_POINTER;
                         const std::int64_t now = now_hns();
                         Endpoint& e = *s_->ep;
                         const double frames = impl_->played_frames(*s_, now);
                         *position = static_cast<UINT64>(std::floor(frames)) * 4u * s_->channels;
                         if (qpc != nullptr) *qpc = static_cast<UINT64>(now + impl_->jitter(e));
                         // Injections are applied after the true values are computed.
                         // PositionNotOk still writes both outputs but answers S_FALSE.
                         if (impl_->odd_now == Odd::ZeroPosition) *position = 0;
                         return impl_->odd_now == Odd::PositionNotOk ? S_FALSE : S_OK;
                       });
  }
  // Not implemented; answers E_NOTIMPL.
  HRESULT GetCharacteristics(DWORD*) override { return E_NOTIMPL; }
};

// Answers IAudioClient3 too where the endpoint has the minimum-period extension.
class AudioClient final : public ComObject<IAudioClient3, IID_IAudioClient> {
 public:
  // The stream's deleter keeps its own shared_ptr to the system's inside, so unregister can run
  // even after every object is gone. It runs when the client and all its service objects are
  // released, and it closes the stream's own event copy before deleting.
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
  // IAudioClient3 is answered only when the endpoint's config enables it.
  bool also_answers(REFIID iid) const override {
    return iid == IID_IAudioClient3 && s_->ep->config.client3;
  }

  // The flags go into Target, so rules can match on them. Only shared mode is accepted, and the
  // buffer duration becomes the requested buffer size.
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
  // For loopback, the frames of the visible captured packets: visible packets of 480 and 480 give
  // 960. For render, the frames queued in the ring. PaddingOverBuffer reports one more frame than
  // the buffer holds.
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
  // Each call hands out a new block, which the caller frees.
  HRESULT GetMixFormat(WAVEFORMATEX** format) override {
    return impl_->call("IAudioClient::GetMixFormat", s_->ep->config.id, Target{s_.get()},
                       [&]() -> HRESULT {
                         if (format == nullptr) return E_POINTER;
                         *format = mix_format_copy(s_->ep->config);
                         return S_OK;
                       });
  }
  // Either output may be null. The minimum is min_period frames in 100-ns units, rounded: 240
  // frames at 48000 Hz give 240*1e7/48000 = 50000.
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
  // Requires an initialized, stopped stream, and an event when the stream is event-driven.
  // last_taken is set to the frames played beyond the position Stop saved (both 0 after Reset).
  // update_engine runs after started is set.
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
  // Stopping a stopped stream answers S_FALSE and changes nothing. The floored position is taken
  // before started is cleared, while the stream still counts as running.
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
  // Allowed only when stopped with no buffer outstanding. It empties the queues and zeroes the
  // counters, but keeps the ring's contents, buffer size, event and initialized state.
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
  HRESULT SetEventHandle(HANDLE event) override {
    return impl_->call("IAudioClient::SetEventHandle", s_->ep->config.id, Target{s_.get()},
                       [&]() -> HRESULT {
                         // The null check comes first, so a null event answers E_INVALIDARG even
                         // before initialization.
                         if (event == nullptr) return E_INVALIDARG;
                         if (!s_->initialized) return AUDCLNT_E_NOT_INITIALIZED;
                         if (!s_->event_driven) return AUDCLNT_E_EVENTHANDLE_NOT_EXPECTED;
                         // The engine keeps a handle of its own, as the system's does: the
                         // caller may close its event while the stream still runs.
                         HANDLE own = duplicate_event(event);
                         // If duplication fails, the previous event stays in place.
                         if (own == nullptr) return E_OUTOFMEMORY;
                         if (s_->event != nullptr) CloseHandle(s_->event);
                         s_->event = own;
                         return S_OK;
                       });
  }
  // Each success makes a new object with one reference for the caller. All of them share this
  // stream. The capture client is for loopback only, the render client for non-loopback only, and
  // the clock for both.
  HRESULT GetService(REFIID iid, void** out) override {
    return impl_->call("IAudioClient::GetService", s_->ep->config.id, Target{s_.get()},
                       [&]() -> HRESULT {
                         if (out == nullptr) return E_POINTER;
                         *out = nullptr;
                         if (!s_->initialized) return AUDCLNT_E_NOT_INITIALIZED;
                         if (iid == IID_IAudioCaptureClient) {
                           if (!s_->loopback) return AUDCLNT_E_WRONG_ENDPOINT_TYPE;
                           *out = static_cast<IAudioCaptureClient*>(new CaptureClient(impl_, s_));
                           return S_OK;
                         }
                         if (iid == IID_IAudioRenderClient) {
                           if (s_->loopback) return AUDCLNT_E_WRONG_ENDPOINT_TYPE;
                           *out = static_cast<IAudioRenderClient*>(new RenderClient(impl_, s_));
                           return S_OK;
                         }
                         if (iid == IID_IAudioClock) {
                           *out = static_cast<IAudioClock*>(new AudioClock(impl_, s_));
                           return S_OK;
                         }
                         return E_NOINTERFACE;
                       });
  }

  // Not implemented; answers E_NOTIMPL, as do the other unimplemented methods below.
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

  // Called with no Target, so rules see no stream. The format must be 32-bit float at the
  // endpoint's rate and channel count. The four periods come in frames, straight from the config.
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
  // Returns a fresh mix format, which the caller frees, and the engine's current period from the
  // engine.
  HRESULT GetCurrentSharedModeEnginePeriod(WAVEFORMATEX** format, UINT32* period) override {
    return impl_->call("IAudioClient3::GetCurrentSharedModeEnginePeriod", s_->ep->config.id,
                       [&]() -> HRESULT {
                         if (format == nullptr || period == nullptr) return E_POINTER;
                         *format = mix_format_copy(s_->ep->config);
                         *period = EndpointEngine::engine_period(*s_->ep);
                         return S_OK;
                       });
  }
  // period must lie in [min, max] and be min plus a multiple of the fundamental. With min 240,
  // fundamental 48 and max 480, 288 passes and 250 fails since 10%48 != 0. A zero fundamental
  // allows any period in range. The period is checked before format, so a bad period with a null
  // format answers E_INVALIDARG.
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
          // Another initialized stream of the endpoint with a different client3 period locks the
          // engine. For example, one stream at 240 makes a request for 480 fail. Streams
          // initialized through Initialize have period 0 and never lock.
          for (const StreamState* other : s_->ep->streams) {
            if (other != s_.get() && other->initialized && other->client3_period > 0 &&
                other->client3_period != period) {
              return AUDCLNT_E_ENGINE_PERIODICITY_LOCKED;
            }
          }
          // Duration 0, so the buffer size comes from the period alone.
          return init_locked(flags, 0, period, format);
        });
  }

 private:
  // Lock held.
  HRESULT init_locked(DWORD flags, REFERENCE_TIME duration, std::uint32_t client3_period,
                      const WAVEFORMATEX* format) {
    // Checked first, so a second initialization fails whatever format it brings.
    if (s_->initialized) return AUDCLNT_E_ALREADY_INITIALIZED;
    if (format == nullptr) return E_POINTER;
    Endpoint& e = *s_->ep;
    if (!is_float32(format) || format->nChannels == 0 || format->nSamplesPerSec == 0) {
      return AUDCLNT_E_UNSUPPORTED_FORMAT;
    }
    // Without AUTOCONVERTPCM, rate and channels must match the endpoint. With it, any nonzero
    // float32 rate and channel count is taken, and the stream runs at its own.
    const bool convert = (flags & AUDCLNT_STREAMFLAGS_AUTOCONVERTPCM) != 0;
    if (!convert &&
        (format->nSamplesPerSec != e.config.rate || format->nChannels != e.config.channels)) {
      return AUDCLNT_E_UNSUPPORTED_FORMAT;
    }
    std::memset(&s_->format, 0, sizeof s_->format);
    // The extensible size is copied only when the tag says extensible. The rest of the stored
    // format stays zero.
    std::memcpy(&s_->format, format,
                format->wFormatTag == WAVE_FORMAT_EXTENSIBLE ? sizeof(WAVEFORMATEXTENSIBLE)
                                                             : sizeof(WAVEFORMATEX));
    s_->rate = format->nSamplesPerSec;
    s_->channels = format->nChannels;
    s_->loopback = (flags & AUDCLNT_STREAMFLAGS_LOOPBACK) != 0;
    s_->event_driven = (flags & AUDCLNT_STREAMFLAGS_EVENTCALLBACK) != 0;
    s_->client3_period = client3_period;
    // The engine period is the client3 period if given, else one tick of the endpoint.
    const std::uint32_t engine =
        client3_period != 0 ? client3_period : EndpointEngine::tick_frames(e);
    // least is counted in endpoint frames: twice the engine period, or min_buffer if that is
    // larger.
    const std::uint64_t least = std::max<std::uint64_t>(2ull * engine, e.config.min_buffer);
    // The minimum is converted to the stream's rate, rounding up. Endpoint 48000, tick 480, stream
    // 44100: ceil(960*44100/48000) = 882.
    const auto minimum =
        static_cast<std::uint32_t>((least * s_->rate + e.config.rate - 1) / e.config.rate);
    // The requested duration, in 100-ns units, becomes frames, rounding up, and a negative
    // duration counts as 0. 100 ms at 44100 gives 1000000*44100/1e7 = 4410.
    const auto asked = static_cast<std::uint32_t>(
        (static_cast<std::uint64_t>(std::max<REFERENCE_TIME>(duration, 0)) * s_->rate + 9'999'999) /
        10'000'000);
    // The larger of the two wins, so the example's buffer is 4410 frames.
    s_->buffer_frames = std::max(minimum, asked);
    s_->ring.assign(static_cast<std::size_t>(s_->buffer_frames) * s_->channels, 0.0f);
    s_->staging.assign(static_cast<std::size_t>(s_->buffer_frames) * s_->channels, 0.0f);
    // Every stream takes the endpoint's next stream number. Only render streams also take a render
    // number.
    s_->number = e.next_stream++;
    if (!s_->loopback) s_->render_number = e.next_render++;
    s_->initialized = true;
    s_->registered = true;
    // The stream joins the endpoint's list here. The deleter's unregister takes it out when its
    // last reference goes.
    e.streams.push_back(s_.get());
    return S_OK;
  }

  // Destroyed before ~ComObject runs, so its release can trigger the stream's deleter.
  StreamPtr s_;
};

class EndpointVolume final : public ComObject<IAudioEndpointVolume, IID_IAudioEndpointVolume> {
 public:
  EndpointVolume(ImplPtr impl, Endpoint* ep)
      : ComObject(std::move(impl), ep, "IAudioEndpointVolume::Release") {}
  // Reads the endpoint's stored level under the lock.
  HRESULT GetMasterVolumeLevelScalar(float* level) override {
    return impl_->call("IAudioEndpointVolume::GetMasterVolumeLevelScalar", ep_->config.id,
                       [&]() -> HRESULT {
                         if (level == nullptr) return E_POINTER;
                         *level = ep_->volume;
                         return S_OK;
                       });
  }
  HRESULT SetMasterVolumeLevelScalar(float level, LPCGUID) override {
    return impl_->call("IAudioEndpointVolume::SetMasterVolumeLevelScalar", ep_->config.id,
                       [&]() -> HRESULT {
                         // The negated range test also rejects NaN: a NaN level answers
                         // E_INVALIDARG.
                         if (!(level >= 0.0f && level <= 1.0f)) return E_INVALIDARG;
                         // The stored level is the quantised one, so a later Get can differ
                         // slightly from what was set.
                         ep_->volume = AudioSystem::Impl::quantised(*ep_, level);
                         return S_OK;
                       });
  }
  HRESULT GetMute(BOOL* muted) override {
    return impl_->call("IAudioEndpointVolume::GetMute", ep_->config.id, [&]() -> HRESULT {
      if (muted == nullptr) return E_POINTER;
      *muted = ep_->muted ? TRUE : FALSE;
      return S_OK;
    });
  }
  HRESULT RegisterControlChangeNotify(IAudioEndpointVolumeCallback*) override {
    return E_NOTIMPL;
  }
  HRESULT UnregisterControlChangeNotify(IAudioEndpointVolumeCallback*) override {
    return E_NOTIMPL;
  }
  HRESULT GetChannelCount(UINT*) override { return E_NOTIMPL; }
  HRESULT SetMasterVolumeLevel(float, LPCGUID) override { return E_NOTIMPL; }
  HRESULT GetMasterVolumeLevel(float*) override { return E_NOTIMPL; }
  HRESULT SetChannelVolumeLevel(UINT, float, LPCGUID) override { return E_NOTIMPL; }
  HRESULT SetChannelVolumeLevelScalar(UINT, float, LPCGUID) override { return E_NOTIMPL; }
  HRESULT GetChannelVolumeLevel(UINT, float*) override { return E_NOTIMPL; }
  HRESULT GetChannelVolumeLevelScalar(UINT, float*) override { return E_NOTIMPL; }
  HRESULT GetVolumeStepInfo(UINT*, UINT*) override { return E_NOTIMPL; }
  HRESULT VolumeStepUp(LPCGUID) override { return E_NOTIMPL; }
  HRESULT VolumeStepDown(LPCGUID) override { return E_NOTIMPL; }
  HRESULT QueryHardwareSupport(DWORD*) override { return E_NOTIMPL; }
  HRESULT GetVolumeRange(float*, float*, float*) override { return E_NOTIMPL; }
  // Setting the mute state it already has answers S_FALSE and changes nothing.
  HRESULT SetMute(BOOL muted, LPCGUID) override {
    return impl_->call("IAudioEndpointVolume::SetMute", ep_->config.id, [&]() -> HRESULT {
      const bool now = muted != FALSE;
      if (now == ep_->muted) return S_FALSE;
      ep_->muted = now;
      return S_OK;
    });
  }
};

// id_case_ changes only the casing GetId reports. Lookups still use the endpoint's own id.
class Device final : public ComObject<IMMDevice, IID_IMMDevice> {
 public:
  Device(ImplPtr impl, Endpoint* ep, IdCase id_case = IdCase::Same)
      : ComObject(std::move(impl), ep, "IMMDevice::Release"), id_case_(id_case) {}
  // IAudioClient is always answered, IAudioClient3 only where the config enables it. Both get a
  // new client, each with its own stream, whose one reference the caller owns.
  HRESULT Activate(REFIID iid, DWORD, PROPVARIANT*, void** out) override {
    return impl_->call("IMMDevice::Activate", ep_->config.id, [&]() -> HRESULT {
      if (out == nullptr) return E_POINTER;
      *out = nullptr;
      if (iid == IID_IAudioClient || (iid == IID_IAudioClient3 && ep_->config.client3)) {
        auto* client = new AudioClient(impl_, ep_);
        *out = static_cast<IAudioClient3*>(client);
        return S_OK;
      }
      if (iid == IID_IAudioEndpointVolume) {
        *out = static_cast<IAudioEndpointVolume*>(new EndpointVolume(impl_, ep_));
        return S_OK;
      }
      return E_NOINTERFACE;
    });
  }
  HRESULT OpenPropertyStore(DWORD, IPropertyStore**) override { return E_NOTIMPL; }
  HRESULT GetState(DWORD*) override { return E_NOTIMPL; }
  // The id is cased per character, with towupper for Upper and towlower for Lower. It is copied
  // with its terminating null into a CoTaskMemAlloc block, which the caller frees.
  HRESULT GetId(LPWSTR* id) override {
    return impl_->call("IMMDevice::GetId", ep_->config.id, [&]() -> HRESULT {
      if (id == nullptr) return E_POINTER;
      std::wstring s = ep_->config.id;
      for (wchar_t& c : s) {
        if (id_case_ == IdCase::Upper) c = static_cast<wchar_t>(std::towupper(c));
        if (id_case_ == IdCase::Lower) c = static_cast<wchar_t>(std::towlower(c));
      }
      auto* copy = static_cast<wchar_t*>(CoTaskMemAlloc((s.size() + 1) * sizeof(wchar_t)));
      std::memcpy(copy, s.c_str(), (s.size() + 1) * sizeof(wchar_t));
      *id = copy;
      return S_OK;
    });
  }

 private:
  IdCase id_case_;
};

// The endpoint is null, so its release is traced with an empty endpoint id.
class Enumerator final : public ComObject<IMMDeviceEnumerator, IID_IMMDeviceEnumerator> {
 public:
  explicit Enumerator(ImplPtr impl)
      : ComObject(std::move(impl), nullptr, "IMMDeviceEnumerator::Release") {}
  HRESULT EnumAudioEndpoints(EDataFlow, DWORD, IMMDeviceCollection**) override {
    return E_NOTIMPL;
  }
  HRESULT RegisterEndpointNotificationCallback(IMMNotificationClient*) override {
    return E_NOTIMPL;
  }
  HRESULT UnregisterEndpointNotificationCallback(IMMNotificationClient*) override {
    return E_NOTIMPL;
  }
  // Only the render flow has a default. With no schedule the first endpoint wins. With a schedule,
  // each entry at or before the elapsed time replaces the choice, in vector order. With entries A
  // at 0 ms and B at 5000 ms, 3000 gives A and 6000 gives B.
  HRESULT GetDefaultAudioEndpoint(EDataFlow flow, ERole, IMMDevice** device) override {
    return impl_->call(
        "IMMDeviceEnumerator::GetDefaultAudioEndpoint", std::wstring(), [&]() -> HRESULT {
          if (device == nullptr) return E_POINTER;
          *device = nullptr;
          if (flow != eRender) return E_NOTFOUND;
          Endpoint* chosen = impl_->endpoints.empty() ? nullptr : impl_->endpoints.front().get();
          IdCase id_case = IdCase::Same;
          if (!impl_->defaults.empty()) {
            chosen = nullptr;
            const std::int64_t elapsed_ms = (now_hns() - impl_->start_hns) / 10'000;
            for (const auto& d : impl_->defaults) {
              if (d.at_ms > elapsed_ms) continue;
              // An entry with an empty id clears the default, so the call answers E_NOTFOUND until
              // a later entry names one.
              chosen = d.id.empty() ? nullptr : impl_->find(d.id);
              id_case = d.id_case;
            }
          }
          // An empty schedule match or no endpoints at all ends here too.
          if (chosen == nullptr) return E_NOTFOUND;
          *device = new Device(impl_, chosen, id_case);
          return S_OK;
        });
  }
  // wanted is built before call, so the trace and the rules see the requested id. A null id is
  // traced with an empty id and answers E_POINTER.
  HRESULT GetDevice(LPCWSTR id, IMMDevice** device) override {
    const std::wstring wanted = id != nullptr ? id : L"";
    return impl_->call("IMMDeviceEnumerator::GetDevice", wanted, [&]() -> HRESULT {
      if (device == nullptr || id == nullptr) return E_POINTER;
      *device = nullptr;
      Endpoint* e = impl_->find(wanted);
      if (e == nullptr) return E_NOTFOUND;
      *device = new Device(impl_, e);
      return S_OK;
    });
  }
};

}  // namespace

// Goes around call, so creating the enumerator is neither traced nor open to injected failures.
// The caller receives the one reference.
HRESULT create_enumerator(const std::shared_ptr<AudioSystem>& system, void** out) {
  *out = static_cast<IMMDeviceEnumerator*>(new Enumerator(system->impl()));
  return S_OK;
}

// The body always succeeds, so the result is the matched rule's injected result or S_OK. Delays,
// marks, due volume changes and the trace apply as for any interface method.
HRESULT injected_failure(const std::shared_ptr<AudioSystem>& system, const char* method) {
  return system->impl()->call(method, std::wstring(), [] { return S_OK; });
}

}  // namespace corvane::platform::sim
