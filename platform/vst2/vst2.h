#pragma once
// The VST 2.4 plug-in binary interface as this project uses it: the effect
// record with its x86-64 layout, the callback signatures, the opcodes, flags
// and string sizes, and small helpers shared by the project's plug-ins.
#include <cstddef>
#include <cstdint>
#include <cstring>

namespace corvane::vst2 {

struct AEffect;

// Host callback, handed to the plug-in entry. effect is null before the
// plug-in has returned its record.
using HostCallback = std::intptr_t (*)(AEffect* effect, std::int32_t opcode, std::int32_t index,
                                       std::intptr_t value, void* ptr, float opt);
using DispatcherProc = std::intptr_t (*)(AEffect* effect, std::int32_t opcode, std::int32_t index,
                                         std::intptr_t value, void* ptr, float opt);
using ProcessProc = void (*)(AEffect* effect, float** inputs, float** outputs, std::int32_t frames);
using ProcessDoubleProc = void (*)(AEffect* effect, double** inputs, double** outputs,
                                   std::int32_t frames);
using SetParameterProc = void (*)(AEffect* effect, std::int32_t index, float value);
using GetParameterProc = float (*)(AEffect* effect, std::int32_t index);

// The exported entry point "VSTPluginMain": returns the plug-in's record, or
// null when it refuses the host.
using PluginEntry = AEffect* (*)(HostCallback host);

// Big-endian integer of a four-character code ("VstP" -> 0x56737450).
constexpr std::int32_t four_char(char a, char b, char c, char d) {
  return static_cast<std::int32_t>(
      (static_cast<std::uint32_t>(static_cast<unsigned char>(a)) << 24) |
      (static_cast<std::uint32_t>(static_cast<unsigned char>(b)) << 16) |
      (static_cast<std::uint32_t>(static_cast<unsigned char>(c)) << 8) |
      static_cast<std::uint32_t>(static_cast<unsigned char>(d)));
}
constexpr std::int32_t four_char(const char (&code)[5]) {
  return four_char(code[0], code[1], code[2], code[3]);
}
static_assert(four_char("VstP") == 0x56737450);

constexpr std::int32_t kEffectMagic = four_char("VstP");
constexpr std::int32_t kVstVersion = 2400;  // answer to effGetVstVersion and audioMasterVersion

// The effect record a plug-in hands to its host. Fields the host writes:
// none; it reads everything and calls through the function pointers.
struct AEffect {
  std::int32_t magic;  // kEffectMagic
  DispatcherProc dispatcher;
  ProcessProc process;  // accumulating process (deprecated)
  SetParameterProc setParameter;
  GetParameterProc getParameter;
  std::int32_t numPrograms;
  std::int32_t numParams;
  std::int32_t numInputs;
  std::int32_t numOutputs;
  std::int32_t flags;          // effFlags*
  std::intptr_t resvd1;        // host's, 0
  std::intptr_t resvd2;        // host's, 0
  std::int32_t initialDelay;   // latency in samples
  std::int32_t realQualities;  // unused
  std::int32_t offQualities;   // unused
  float ioRatio;               // unused, 1.0
  void* object;                // the plug-in's own instance
  void* user;                  // the host's
  std::int32_t uniqueID;       // four-character id
  std::int32_t version;        // plug-in version
  ProcessProc processReplacing;
  ProcessDoubleProc processDoubleReplacing;
  char future[56];  // reserved, zero
};

static_assert(sizeof(void*) == 8, "the effect record is defined for 64-bit targets");
static_assert(sizeof(AEffect) == 192);
static_assert(offsetof(AEffect, magic) == 0);
static_assert(offsetof(AEffect, dispatcher) == 8);
static_assert(offsetof(AEffect, process) == 16);
static_assert(offsetof(AEffect, setParameter) == 24);
static_assert(offsetof(AEffect, getParameter) == 32);
static_assert(offsetof(AEffect, numPrograms) == 40);
static_assert(offsetof(AEffect, numParams) == 44);
static_assert(offsetof(AEffect, numInputs) == 48);
static_assert(offsetof(AEffect, numOutputs) == 52);
static_assert(offsetof(AEffect, flags) == 56);
static_assert(offsetof(AEffect, resvd1) == 64);
static_assert(offsetof(AEffect, resvd2) == 72);
static_assert(offsetof(AEffect, initialDelay) == 80);
static_assert(offsetof(AEffect, realQualities) == 84);
static_assert(offsetof(AEffect, offQualities) == 88);
static_assert(offsetof(AEffect, ioRatio) == 92);
static_assert(offsetof(AEffect, object) == 96);
static_assert(offsetof(AEffect, user) == 104);
static_assert(offsetof(AEffect, uniqueID) == 112);
static_assert(offsetof(AEffect, version) == 116);
static_assert(offsetof(AEffect, processReplacing) == 120);
static_assert(offsetof(AEffect, processDoubleReplacing) == 128);
static_assert(offsetof(AEffect, future) == 136);

// Effect flags.
constexpr std::int32_t effFlagsHasEditor = 1 << 0;
constexpr std::int32_t effFlagsCanReplacing = 1 << 4;
constexpr std::int32_t effFlagsProgramChunks = 1 << 5;
constexpr std::int32_t effFlagsIsSynth = 1 << 8;
constexpr std::int32_t effFlagsNoSoundInStop = 1 << 9;
constexpr std::int32_t effFlagsCanDoubleReplacing = 1 << 12;

// Dispatcher opcodes (host to plug-in).
enum EffectOpcode : std::int32_t {
  effOpen = 0,
  effClose = 1,
  effSetProgram = 2,
  effGetProgram = 3,
  effSetProgramName = 4,
  effGetProgramName = 5,
  effGetParamLabel = 6,
  effGetParamDisplay = 7,
  effGetParamName = 8,
  effSetSampleRate = 10,
  effSetBlockSize = 11,
  effMainsChanged = 12,
  effEditGetRect = 13,
  effEditOpen = 14,
  effEditClose = 15,
  effEditIdle = 19,
  effIdentify = 22,
  effGetChunk = 23,
  effSetChunk = 24,
  effProcessEvents = 25,
  effCanBeAutomated = 26,
  effString2Parameter = 27,
  effGetProgramNameIndexed = 29,
  effGetInputProperties = 33,
  effGetOutputProperties = 34,
  effGetPlugCategory = 35,
  effSetSpeakerArrangement = 42,
  effSetBypass = 44,
  effGetEffectName = 45,
  effGetVendorString = 47,
  effGetProductString = 48,
  effGetVendorVersion = 49,
  effVendorSpecific = 50,
  effCanDo = 51,
  effGetTailSize = 52,
  effIdle = 53,
  effGetParameterProperties = 56,
  effGetVstVersion = 58,
  effBeginSetProgram = 67,
  effEndSetProgram = 68,
  effGetSpeakerArrangement = 69,
  effShellGetNextPlugin = 70,
  effStartProcess = 71,
  effStopProcess = 72,
  effSetTotalSampleToProcess = 73,
  effSetPanLaw = 74,
  effBeginLoadBank = 75,
  effBeginLoadProgram = 76,
  effSetProcessPrecision = 77,
  effGetNumMidiInputChannels = 78,
  effGetNumMidiOutputChannels = 79,
};

// Host callback opcodes (plug-in to host).
enum HostOpcode : std::int32_t {
  audioMasterAutomate = 0,
  audioMasterVersion = 1,
  audioMasterCurrentId = 2,
  audioMasterIdle = 3,
  audioMasterGetTime = 7,
  audioMasterProcessEvents = 8,
  audioMasterIOChanged = 13,
  audioMasterSizeWindow = 15,
  audioMasterGetSampleRate = 16,
  audioMasterGetBlockSize = 17,
  audioMasterGetInputLatency = 18,
  audioMasterGetOutputLatency = 19,
  audioMasterGetCurrentProcessLevel = 23,
  audioMasterGetAutomationState = 24,
  audioMasterGetVendorString = 32,
  audioMasterGetProductString = 33,
  audioMasterGetVendorVersion = 34,
  audioMasterVendorSpecific = 35,
  audioMasterCanDo = 37,
  audioMasterGetLanguage = 38,
  audioMasterGetDirectory = 41,
  audioMasterUpdateDisplay = 42,
  audioMasterBeginEdit = 43,
  audioMasterEndEdit = 44,
};

// Plug-in categories (effGetPlugCategory).
enum PlugCategory : std::int32_t {
  kPlugCategUnknown = 0,
  kPlugCategEffect = 1,
  kPlugCategSynth = 2,
  kPlugCategAnalysis = 3,
  kPlugCategMastering = 4,
};

// Buffer sizes of string answers, terminating zero included.
constexpr std::size_t kVstMaxParamStrLen = 8;     // parameter name, label, display
constexpr std::size_t kVstMaxProgNameLen = 24;    // program name
constexpr std::size_t kVstMaxEffectNameLen = 32;  // effect name
constexpr std::size_t kVstMaxVendorStrLen = 64;   // vendor string
constexpr std::size_t kVstMaxProductStrLen = 64;  // product string

// Writes text into a host buffer of `size` bytes: zero-filled, at most size-1
// characters, always terminated. Writes nothing when dst is null.
inline void copy_string(void* dst, const char* text, std::size_t size) noexcept {
  if (dst == nullptr || size == 0) return;
  char* out = static_cast<char*>(dst);
  std::memset(out, 0, size);
  std::size_t n = std::strlen(text);
  if (n > size - 1) n = size - 1;
  std::memcpy(out, text, n);
}

// A parameter name, label or display string: at most 7 characters and a zero
// at byte 7 (the interface's 8-byte limit).
inline void copy_param_string(void* dst, const char* text) noexcept {
  copy_string(dst, text, kVstMaxParamStrLen);
}

}  // namespace corvane::vst2

// Marks the plug-in entry and other C exports as visible from the shared object (on
// Windows the DLL's module-definition file names its exports).
#if defined(_WIN32)
#define CORVANE_EXPORT extern "C"
#else
#define CORVANE_EXPORT extern "C" __attribute__((visibility("default")))
#endif
