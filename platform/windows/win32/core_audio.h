// Core Audio interfaces from the toolchain's headers, named in corvane::win: device
// enumeration, shared-mode audio clients (with the minimum-period extension), capture,
// render, playback clock, endpoint volume and the wave formats they take. The interface
// and class ids are defined once, in guids.cpp.
#pragma once

#include "platform/windows/win_types.h"

#include <objbase.h>
#include <mmreg.h>
#include <mmdeviceapi.h>
#include <audioclient.h>
#include <endpointvolume.h>

namespace corvane::win {

using ::CLSID;
using ::CLSID_MMDeviceEnumerator;
using ::GUID;
using ::IAudioCaptureClient;
using ::IAudioClient;
using ::IAudioClient2;
using ::IAudioClient3;
using ::IAudioClock;
using ::IAudioEndpointVolume;
using ::IAudioRenderClient;
using ::IID;
using ::IID_IAudioCaptureClient;
using ::IID_IAudioClient;
using ::IID_IAudioClient2;
using ::IID_IAudioClient3;
using ::IID_IAudioClock;
using ::IID_IAudioEndpointVolume;
using ::IID_IAudioRenderClient;
using ::IID_IMMDevice;
using ::IID_IMMDeviceEnumerator;
using ::IID_IUnknown;
using ::IMMDevice;
using ::IMMDeviceEnumerator;
using ::IUnknown;
using ::IAudioEndpointVolumeCallback;
using ::IMMDeviceCollection;
using ::IMMNotificationClient;
using ::IPropertyStore;
using ::LPCGUID;
using ::PROPVARIANT;
using ::AudioClientProperties;
using ::AUDIO_STREAM_CATEGORY;
using ::AudioCategory_Other;
using ::WAVEFORMATEX;
using ::WAVEFORMATEXTENSIBLE;
using ::AUDCLNT_SHAREMODE;
using ::AUDCLNT_SHAREMODE_EXCLUSIVE;
using ::AUDCLNT_SHAREMODE_SHARED;
using ::EDataFlow;
using ::eAll;
using ::eCapture;
using ::eRender;
using ::ERole;
using ::eCommunications;
using ::eConsole;
using ::eMultimedia;
using ::KSDATAFORMAT_SUBTYPE_IEEE_FLOAT;
using ::AUDCLNT_BUFFERFLAGS_DATA_DISCONTINUITY;
using ::AUDCLNT_BUFFERFLAGS_SILENT;
using ::AUDCLNT_BUFFERFLAGS_TIMESTAMP_ERROR;

// Creates the device enumerator: the installed simulated endpoint system, or the one
// described by the scenario file named in CORVANE_AUDIO_SCENARIO; without either, the
// system's own (::CoCreateInstance). Defined by the simulator
// (platform/sim/platform_factory.cpp), so whatever opens endpoints links corvane_sim_audio.
// Name it qualified: the system's function of that name is found beside it otherwise.
HRESULT CoCreateInstance(REFCLSID clsid, IUnknown* outer, DWORD clsctx, REFIID iid, void** out);

}  // namespace corvane::win
