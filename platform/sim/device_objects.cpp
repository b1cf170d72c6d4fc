// The simulated system's enumerator, its devices and their endpoint volumes. Every method
// runs through AudioSystem::Impl::call.
#include "platform/sim/com_objects.h"

#include <cstdint>
#include <cstring>
#include <cwctype>

#include "platform/sim/com_base.h"
#include "platform/windows/time_source.h"

namespace corvane::platform::sim {

namespace {

// Volume control for one endpoint. Only the master-scalar and mute methods do any work, and each
// of them goes through impl_->call with the endpoint's id. Every other method returns E_NOTIMPL
// directly and never reaches call.
class EndpointVolume final : public ComObject<IAudioEndpointVolume, IID_IAudioEndpointVolume> {
 public:
  EndpointVolume(ImplPtr impl, Endpoint* ep)
      : ComObject(std::move(impl), ep, "IAudioEndpointVolume::Release") {}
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
                         // The negated range test also rejects NaN, which fails both comparisons.
                         // Both bounds are included, so 0.0 and 1.0 are accepted.
                         if (!(level >= 0.0f && level <= 1.0f)) return E_INVALIDARG;
                         // The stored value is the quantised level, so a later
                         // GetMasterVolumeLevelScalar can return something slightly different from
                         // the level that was set.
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
  HRESULT SetMute(BOOL muted, LPCGUID) override {
    return impl_->call("IAudioEndpointVolume::SetMute", ep_->config.id, [&]() -> HRESULT {
      const bool now = muted != FALSE;
      // Asking for the mute state the endpoint already has changes nothing and returns S_FALSE
      // rather than S_OK.
      if (now == ep_->muted) return S_FALSE;
      ep_->muted = now;
      return S_OK;
    });
  }
};

// IMMDevice for one endpoint. id_case_ changes only the text that GetId hands out; the endpoint
// itself stays as configured.
class Device final : public ComObject<IMMDevice, IID_IMMDevice> {
 public:
  Device(ImplPtr impl, Endpoint* ep, IdCase id_case = IdCase::Same)
      : ComObject(std::move(impl), ep, "IMMDevice::Release"), id_case_(id_case) {}
  HRESULT Activate(REFIID iid, DWORD, PROPVARIANT*, void** out) override {
    return impl_->call("IMMDevice::Activate", ep_->config.id, [&]() -> HRESULT {
      if (out == nullptr) return E_POINTER;
      *out = nullptr;
      // Plain IAudioClient is always offered. IAudioClient3 is offered only when the endpoint's
      // config enables client3; otherwise the request falls through to E_NOINTERFACE.
      if (iid == IID_IAudioClient || (iid == IID_IAudioClient3 && ep_->config.client3)) {
        *out = new_audio_client(impl_, ep_);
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
  HRESULT GetId(LPWSTR* id) override {
    return impl_->call("IMMDevice::GetId", ep_->config.id, [&]() -> HRESULT {
      if (id == nullptr) return E_POINTER;
      // Case folding works on this copy only, so the endpoint's own id, which find and the call
      // trace use, keeps its configured case. For example, with Upper the id "ab1" is returned as
      // "AB1".
      std::wstring s = ep_->config.id;
      for (wchar_t& c : s) {
        if (id_case_ == IdCase::Upper) c = static_cast<wchar_t>(std::towupper(c));
        if (id_case_ == IdCase::Lower) c = static_cast<wchar_t>(std::towlower(c));
      }
      // The buffer holds size+1 wide characters so the terminator is copied too. It comes from
      // CoTaskMemAlloc, so the caller releases it with CoTaskMemFree.
      auto* copy = static_cast<wchar_t*>(CoTaskMemAlloc((s.size() + 1) * sizeof(wchar_t)));
      std::memcpy(copy, s.c_str(), (s.size() + 1) * sizeof(wchar_t));
      *id = copy;
      return S_OK;
    });
  }

 private:
  IdCase id_case_;
};

// Holds no endpoint (nullptr). Each successful lookup returns a new Device that shares impl_.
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
  HRESULT GetDefaultAudioEndpoint(EDataFlow flow, ERole, IMMDevice** device) override {
    return impl_->call(
        "IMMDeviceEnumerator::GetDefaultAudioEndpoint", std::wstring(), [&]() -> HRESULT {
          if (device == nullptr) return E_POINTER;
          *device = nullptr;
          // Only render flow has a default; any other flow gets E_NOTFOUND.
          if (flow != eRender) return E_NOTFOUND;
          // With no default schedule, the first endpoint in the list is the default.
          Endpoint* chosen = impl_->endpoints.empty() ? nullptr : impl_->endpoints.front().get();
          IdCase id_case = IdCase::Same;
          // Schedule entries are scanned in order, and the last one whose at_ms has passed wins.
          // If none is due yet, chosen stays null and the result is E_NOTFOUND. For example, with
          // entries at 0 ms for "A" and 500 ms for "B", "A" is chosen at 300 ms. An entry with an
          // empty id means there is no default from that time on.
          if (!impl_->defaults.empty()) {
            chosen = nullptr;
            // Both times are in 100 ns units, so dividing by 10'000 gives milliseconds since
            // start.
            const std::int64_t elapsed_ms = (now_hns() - impl_->start_hns) / 10'000;
            for (const auto& d : impl_->defaults) {
              if (d.at_ms > elapsed_ms) continue;
              chosen = d.id.empty() ? nullptr : impl_->find(d.id);
              id_case = d.id_case;
            }
          }
          if (chosen == nullptr) return E_NOTFOUND;
          *device = new Device(impl_, chosen, id_case);
          return S_OK;
        });
  }
  HRESULT GetDevice(LPCWSTR id, IMMDevice** device) override {
    // The id is copied before call so the trace records the requested id, with null traced as an
    // empty string. A null id is still rejected with E_POINTER inside the lambda.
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

HRESULT create_enumerator(const std::shared_ptr<AudioSystem>& system, void** out) {
  *out = static_cast<IMMDeviceEnumerator*>(new Enumerator(system->impl()));
  return S_OK;
}

HRESULT injected_failure(const std::shared_ptr<AudioSystem>& system, const char* method) {
  // The lambda does nothing, so the result is whatever call makes of method, which is S_OK when no
  // rule applies.
  return system->impl()->call(method, std::wstring(), [] { return S_OK; });
}

}  // namespace corvane::platform::sim
