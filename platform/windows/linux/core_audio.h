// Windows-shaped Core Audio interfaces: device enumeration, shared-mode audio clients
// (with the minimum-period extension), capture, render, playback clock, endpoint volume,
// and the wave formats they take. Objects come from CoCreateInstance and are reference
// counted: every pointer handed out is released with Release().
#pragma once

#include <cstdint>

#include "platform/windows/win_types.h"

namespace corvane::win {

#pragma pack(push, 1)
// Packed to 1-byte alignment, so the four fields fill exactly 4 + 2 + 2 + 8 = 16 bytes with no
// padding, and two GUIDs can be compared field by field with the operator== below.
struct GUID {
  std::uint32_t Data1;
  std::uint16_t Data2;
  std::uint16_t Data3;
  std::uint8_t Data4[8];
};

// Packed header of 2+2+4+4+2+2+2 = 18 bytes. nBlockAlign is the bytes of one frame and
// nAvgBytesPerSec is nSamplesPerSec times nBlockAlign: for 2 channels of 32-bit float at 48000 Hz
// these are 8 and 384000.
struct WAVEFORMATEX {
  WORD wFormatTag;
  WORD nChannels;
  DWORD nSamplesPerSec;
  DWORD nAvgBytesPerSec;
  WORD nBlockAlign;
  WORD wBitsPerSample;
  // For a WAVEFORMATEXTENSIBLE this counts the 2 + 4 + 16 = 22 bytes that follow Format.
  WORD cbSize;  // bytes of extra format data after this header
};

// Format comes first, so a pointer to the whole struct can be passed wherever a const
// WAVEFORMATEX* is taken; a reader tells the longer layout apart by wFormatTag ==
// WAVE_FORMAT_EXTENSIBLE and reaches the rest through cbSize.
struct WAVEFORMATEXTENSIBLE {
  WAVEFORMATEX Format;
  // One 16-bit field with three names; which meaning applies depends on the format. For PCM and
  // float it holds the valid bits inside each wBitsPerSample container.
  union {
    WORD wValidBitsPerSample;
    WORD wSamplesPerBlock;
    WORD wReserved;
  } Samples;
  DWORD dwChannelMask;
  // Checked against the KSDATAFORMAT_SUBTYPE_* constants with operator==, since under
  // WAVE_FORMAT_EXTENSIBLE the sample type is carried here and not in wFormatTag.
  GUID SubFormat;
};
#pragma pack(pop)

// Compares the fields one by one instead of the raw bytes, and returns false at the first field
// that differs; the Data4 loop checks all 8 bytes.
inline bool operator==(const GUID& a, const GUID& b) {
  if (a.Data1 != b.Data1 || a.Data2 != b.Data2 || a.Data3 != b.Data3) return false;
  for (int i = 0; i < 8; ++i) {
    if (a.Data4[i] != b.Data4[i]) return false;
  }
  return true;
}

using IID = GUID;
using CLSID = GUID;
using REFIID = const IID&;
using REFCLSID = const CLSID&;
using ULONG = std::uint32_t;
using LPCGUID = const GUID*;

// Values for wFormatTag. The first two describe the samples directly; the third defers to
// SubFormat in the extensible layout.
constexpr WORD WAVE_FORMAT_PCM = 0x0001;
constexpr WORD WAVE_FORMAT_IEEE_FLOAT = 0x0003;
constexpr WORD WAVE_FORMAT_EXTENSIBLE = 0xFFFE;
// SubFormat for integer PCM; the float id below differs from it only in Data1.
constexpr GUID KSDATAFORMAT_SUBTYPE_PCM = {
    0x00000001, 0x0000, 0x0010, {0x80, 0x00, 0x00, 0xAA, 0x00, 0x38, 0x9B, 0x71}};
constexpr GUID KSDATAFORMAT_SUBTYPE_IEEE_FLOAT = {
    0x00000003, 0x0000, 0x0010, {0x80, 0x00, 0x00, 0xAA, 0x00, 0x38, 0x9B, 0x71}};

// Interface and class ids of this layer.
constexpr IID IID_IUnknown = {0xC0A70000, 0, 0, {0, 0, 0, 0, 0, 0, 0, 0}};
// Each id in this group differs from the others only in Data1, which is enough for operator== to
// tell them apart when QueryInterface, Activate or GetService matches the requested iid.
constexpr IID IID_IMMDeviceEnumerator = {0xC0A70001, 0, 0, {0, 0, 0, 0, 0, 0, 0, 0}};
constexpr IID IID_IMMDevice = {0xC0A70002, 0, 0, {0, 0, 0, 0, 0, 0, 0, 0}};
constexpr IID IID_IAudioClient = {0xC0A70003, 0, 0, {0, 0, 0, 0, 0, 0, 0, 0}};
constexpr IID IID_IAudioClient2 = {0xC0A70009, 0, 0, {0, 0, 0, 0, 0, 0, 0, 0}};
constexpr IID IID_IAudioClient3 = {0xC0A70004, 0, 0, {0, 0, 0, 0, 0, 0, 0, 0}};
constexpr IID IID_IAudioCaptureClient = {0xC0A70005, 0, 0, {0, 0, 0, 0, 0, 0, 0, 0}};
constexpr IID IID_IAudioRenderClient = {0xC0A70006, 0, 0, {0, 0, 0, 0, 0, 0, 0, 0}};
constexpr IID IID_IAudioClock = {0xC0A70007, 0, 0, {0, 0, 0, 0, 0, 0, 0, 0}};
constexpr IID IID_IAudioEndpointVolume = {0xC0A70008, 0, 0, {0, 0, 0, 0, 0, 0, 0, 0}};
// The class id that CoCreateInstance accepts for the device enumerator.
constexpr CLSID CLSID_MMDeviceEnumerator = {0xC0A70100, 0, 0, {0, 0, 0, 0, 0, 0, 0, 0}};

// Context values for Activate and CoCreateInstance.
constexpr DWORD CLSCTX_INPROC_SERVER = 0x1;
constexpr DWORD CLSCTX_ALL = 0x17;

// eAll is meant for enumeration; GetDefaultAudioEndpoint takes a single direction.
enum EDataFlow { eRender = 0, eCapture = 1, eAll = 2 };
enum ERole { eConsole = 0, eMultimedia = 1, eCommunications = 2 };
// Passed to Initialize and IsFormatSupported.
enum AUDCLNT_SHAREMODE { AUDCLNT_SHAREMODE_SHARED = 0, AUDCLNT_SHAREMODE_EXCLUSIVE = 1 };

// Stream flags.
constexpr DWORD AUDCLNT_STREAMFLAGS_LOOPBACK = 0x00020000;
// Stream flags are separate bits, so several can be ORed into Initialize's stream_flags.
constexpr DWORD AUDCLNT_STREAMFLAGS_EVENTCALLBACK = 0x00040000;
constexpr DWORD AUDCLNT_STREAMFLAGS_NOPERSIST = 0x00080000;
constexpr DWORD AUDCLNT_STREAMFLAGS_SRC_DEFAULT_QUALITY = 0x08000000;
constexpr DWORD AUDCLNT_STREAMFLAGS_AUTOCONVERTPCM = 0x80000000;

// Buffer flags of capture packets and render releases.
constexpr DWORD AUDCLNT_BUFFERFLAGS_DATA_DISCONTINUITY = 0x1;
// A packet with this flag is to be treated as silence, whatever its bytes hold.
constexpr DWORD AUDCLNT_BUFFERFLAGS_SILENT = 0x2;
constexpr DWORD AUDCLNT_BUFFERFLAGS_TIMESTAMP_ERROR = 0x4;

// Built with hr() so that the failure bit makes the HRESULT negative, matching the `< 0` failure
// tests used in the layer.
constexpr HRESULT AUDCLNT_E_EXCLUSIVE_MODE_NOT_ALLOWED = hr(0x8889000E);
constexpr HRESULT AUDCLNT_E_EVENTHANDLE_NOT_EXPECTED = hr(0x88890011);

// Opaque types of methods the project never calls.
struct PROPVARIANT;
// Declared only so that pointers to them can appear in the method tables below.
struct IPropertyStore;
struct IMMDeviceCollection;
struct IMMNotificationClient;
struct IAudioEndpointVolumeCallback;
struct AudioClientProperties;
enum AUDIO_STREAM_CATEGORY { AudioCategory_Other = 0 };

// The interfaces below have the system's whole method tables in the system's order, so
// that one implementation (the simulated endpoints) serves both. As there, IUnknown has
// no virtual destructor: an object's Release deletes it as its own class.
struct IUnknown {
  // On success writes an interface pointer that the caller must Release.
  virtual HRESULT QueryInterface(REFIID iid, void** out) = 0;
  virtual ULONG AddRef() = 0;
  // Drops one reference; per the note above, the object is deleted as its own class when none
  // remain.
  virtual ULONG Release() = 0;

 protected:
  // Protected and non-virtual, so a delete through IUnknown* does not compile and Release stays
  // the only way to free an object.
  ~IUnknown() = default;
};

struct IMMDevice : IUnknown {
  // iid names the interface wanted (for example IID_IAudioClient3); *out receives a reference that
  // the caller releases.
  virtual HRESULT Activate(REFIID iid, DWORD clsctx, PROPVARIANT* params, void** out) = 0;
  virtual HRESULT OpenPropertyStore(DWORD access, IPropertyStore** store) = 0;
  virtual HRESULT GetId(LPWSTR* id) = 0;  // freed with CoTaskMemFree
  virtual HRESULT GetState(DWORD* state) = 0;
};

struct IMMDeviceEnumerator : IUnknown {
  virtual HRESULT EnumAudioEndpoints(EDataFlow flow, DWORD state_mask,
                                     IMMDeviceCollection** devices) = 0;
  // *device receives a reference that the caller must Release.
  virtual HRESULT GetDefaultAudioEndpoint(EDataFlow flow, ERole role, IMMDevice** device) = 0;
  virtual HRESULT GetDevice(LPCWSTR id, IMMDevice** device) = 0;
  virtual HRESULT RegisterEndpointNotificationCallback(IMMNotificationClient* client) = 0;
  virtual HRESULT UnregisterEndpointNotificationCallback(IMMNotificationClient* client) = 0;
};

struct IAudioClient : IUnknown {
  // Durations are REFERENCE_TIME values in 100-ns units, so a 10 ms buffer is 100000.
  virtual HRESULT Initialize(AUDCLNT_SHAREMODE mode, DWORD stream_flags,
                             REFERENCE_TIME buffer_duration, REFERENCE_TIME periodicity,
                             const WAVEFORMATEX* format, LPCGUID session) = 0;
  // The size is in frames, not bytes; bytes are frames times nBlockAlign.
  virtual HRESULT GetBufferSize(UINT32* frames) = 0;
  virtual HRESULT GetStreamLatency(REFERENCE_TIME* latency) = 0;
  // Frames still queued. For render, the writable space is the buffer size minus the padding: with
  // 480 and 160 it is 320 frames.
  virtual HRESULT GetCurrentPadding(UINT32* frames) = 0;
  virtual HRESULT IsFormatSupported(AUDCLNT_SHAREMODE mode, const WAVEFORMATEX* format,
                                    WAVEFORMATEX** closest) = 0;
  virtual HRESULT GetMixFormat(WAVEFORMATEX** format) = 0;  // freed with CoTaskMemFree
  // Both periods are given in 100-ns units.
  virtual HRESULT GetDevicePeriod(REFERENCE_TIME* default_period,
                                  REFERENCE_TIME* minimum_period) = 0;
  virtual HRESULT Start() = 0;
  virtual HRESULT Stop() = 0;
  virtual HRESULT Reset() = 0;
  virtual HRESULT SetEventHandle(HANDLE event) = 0;
  // Returns the render, capture or clock interface of an initialised client; the result must be
  // released.
  virtual HRESULT GetService(REFIID iid, void** out) = 0;
};

// Each extension derives from the previous one, so an IAudioClient3 pointer can be used as
// IAudioClient2 or IAudioClient.
struct IAudioClient2 : IAudioClient {
  virtual HRESULT IsOffloadCapable(AUDIO_STREAM_CATEGORY category, BOOL* capable) = 0;
  virtual HRESULT SetClientProperties(const AudioClientProperties* properties) = 0;
  virtual HRESULT GetBufferSizeLimits(const WAVEFORMATEX* format, BOOL event_driven,
                                      REFERENCE_TIME* min_duration,
                                      REFERENCE_TIME* max_duration) = 0;
};

// The minimum-period extension.
struct IAudioClient3 : IAudioClient2 {
  // All the results are counts of frames for the given format, not REFERENCE_TIME values.
  virtual HRESULT GetSharedModeEnginePeriod(const WAVEFORMATEX* format, UINT32* default_frames,
                                            UINT32* fundamental_frames, UINT32* min_frames,
                                            UINT32* max_frames) = 0;
  virtual HRESULT GetCurrentSharedModeEnginePeriod(WAVEFORMATEX** format,
                                                   UINT32* period_frames) = 0;
  // Sets up the stream as Initialize does, but takes the period in frames instead of durations.
  virtual HRESULT InitializeSharedAudioStream(DWORD stream_flags, UINT32 period_frames,
                                              const WAVEFORMATEX* format, LPCGUID session) = 0;
};

struct IAudioRenderClient : IUnknown {
  // Hands out space for `frames` frames; ReleaseBuffer then commits the frames written, with
  // AUDCLNT_BUFFERFLAGS_SILENT when they are to be treated as silence.
  virtual HRESULT GetBuffer(UINT32 frames, BYTE** data) = 0;
  virtual HRESULT ReleaseBuffer(UINT32 frames, DWORD flags) = 0;
};

struct IAudioCaptureClient : IUnknown {
  // One packet at a time: *frames and *flags describe it, and ReleaseBuffer must follow before the
  // next GetBuffer.
  virtual HRESULT GetBuffer(BYTE** data, UINT32* frames, DWORD* flags, UINT64* device_position,
                            UINT64* qpc_position) = 0;
  virtual HRESULT ReleaseBuffer(UINT32 frames) = 0;
  // Zero when no packet is waiting.
  virtual HRESULT GetNextPacketSize(UINT32* frames) = 0;
};

struct IAudioClock : IUnknown {
  // Position divided by frequency gives seconds: a position of 96000 at a frequency of 48000 is 2
  // s.
  virtual HRESULT GetFrequency(UINT64* frequency) = 0;
  virtual HRESULT GetPosition(UINT64* position, UINT64* qpc_position) = 0;  // qpc in 100-ns units
  virtual HRESULT GetCharacteristics(DWORD* characteristics) = 0;
};

struct IAudioEndpointVolume : IUnknown {
  virtual HRESULT RegisterControlChangeNotify(IAudioEndpointVolumeCallback* notify) = 0;
  virtual HRESULT UnregisterControlChangeNotify(IAudioEndpointVolumeCallback* notify) = 0;
  virtual HRESULT GetChannelCount(UINT* channels) = 0;
  // The *Level calls take decibels; the *Scalar calls take a level from 0 to 1.
  virtual HRESULT SetMasterVolumeLevel(float level_db, LPCGUID event_context) = 0;
  virtual HRESULT SetMasterVolumeLevelScalar(float level, LPCGUID event_context) = 0;
  virtual HRESULT GetMasterVolumeLevel(float* level_db) = 0;
  virtual HRESULT GetMasterVolumeLevelScalar(float* level) = 0;
  virtual HRESULT SetChannelVolumeLevel(UINT channel, float level_db, LPCGUID event_context) = 0;
  virtual HRESULT SetChannelVolumeLevelScalar(UINT channel, float level,
                                              LPCGUID event_context) = 0;
  virtual HRESULT GetChannelVolumeLevel(UINT channel, float* level_db) = 0;
  virtual HRESULT GetChannelVolumeLevelScalar(UINT channel, float* level) = 0;
  virtual HRESULT SetMute(BOOL muted, LPCGUID event_context) = 0;
  virtual HRESULT GetMute(BOOL* muted) = 0;
  virtual HRESULT GetVolumeStepInfo(UINT* step, UINT* step_count) = 0;
  virtual HRESULT VolumeStepUp(LPCGUID event_context) = 0;
  virtual HRESULT VolumeStepDown(LPCGUID event_context) = 0;
  virtual HRESULT QueryHardwareSupport(DWORD* mask) = 0;
  virtual HRESULT GetVolumeRange(float* min_db, float* max_db, float* increment_db) = 0;
};

// Creates the device enumerator: the installed simulated endpoint system, or the one
// described by the scenario file named in CORVANE_AUDIO_SCENARIO; without either,
// REGDB_E_CLASSNOTREG. Defined by the simulator (platform/sim/platform_factory.cpp), so
// whatever opens endpoints links corvane_sim_audio.
HRESULT CoCreateInstance(REFCLSID clsid, IUnknown* outer, DWORD clsctx, REFIID iid, void** out);

}  // namespace corvane::win
