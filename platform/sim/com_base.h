// The base of the simulated system's COM objects: reference counting and QueryInterface
// (ComObject), and the objects of a stream that keep it alive (StreamObject). Each family
// of objects has a file of its own and hands its objects out through the calls below.
// Inside the simulator only: its names are the Windows API's, with corvane::win in scope.
#pragma once

#include <atomic>
#include <memory>
#include <string>
#include <utility>

#include "platform/sim/audio_system_impl.h"
#include "platform/windows/com.h"
#include "platform/windows/core_audio.h"

namespace corvane::platform::sim {

using namespace corvane::win;

using ImplPtr = std::shared_ptr<AudioSystem::Impl>;
using StreamPtr = std::shared_ptr<StreamState>;

// The IUnknown part of every object: reference counting, QueryInterface answering IUnknown
// and Iid (and what also_answers adds) with the Interface pointer, and the traced last
// release (release_name on ep; null ep: no endpoint). The interfaces have no virtual
// destructor, as the system's have none: the last Release deletes through this class's
// own. Methods the project never calls answer E_NOTIMPL.
template <class Interface, const IID& Iid>
class ComObject : public Interface {
 public:
  ComObject(ImplPtr impl, Endpoint* ep, const char* release_name)
      : impl_(std::move(impl)), ep_(ep), release_name_(release_name) {}
  virtual ~ComObject() {
    impl_->released(release_name_, ep_ != nullptr ? ep_->config.id : std::wstring());
  }
  ComObject(const ComObject&) = delete;
  ComObject& operator=(const ComObject&) = delete;

  ULONG AddRef() override { return ++refs_; }
  ULONG Release() override {
    const ULONG left = --refs_;
    if (left == 0) delete this;
    return left;
  }
  HRESULT QueryInterface(REFIID iid, void** out) final {
    if (out == nullptr) return E_POINTER;
    if (iid == IID_IUnknown || iid == Iid || also_answers(iid)) {
      AddRef();
      *out = static_cast<Interface*>(this);
      return S_OK;
    }
    *out = nullptr;
    return E_NOINTERFACE;
  }

 protected:
  virtual bool also_answers(REFIID) const { return false; }

  ImplPtr impl_;
  Endpoint* ep_;

 private:
  const char* release_name_;
  std::atomic<ULONG> refs_{1};
};

// An object of a stream: it keeps the stream alive.
template <class Interface, const IID& Iid>
class StreamObject : public ComObject<Interface, Iid> {
 public:
  StreamObject(ImplPtr impl, StreamPtr s, const char* release_name)
      : ComObject<Interface, Iid>(std::move(impl), s->ep, release_name), s_(std::move(s)) {}

 protected:
  StreamPtr s_;
};

// The stream's services (stream_services.cpp), each with one reference.
IAudioCaptureClient* new_capture_client(ImplPtr impl, StreamPtr s);
IAudioRenderClient* new_render_client(ImplPtr impl, StreamPtr s);
IAudioClock* new_audio_clock(ImplPtr impl, StreamPtr s);

// A new audio client of the endpoint (audio_client.cpp), with one reference.
IAudioClient3* new_audio_client(ImplPtr impl, Endpoint* ep);

}  // namespace corvane::platform::sim
