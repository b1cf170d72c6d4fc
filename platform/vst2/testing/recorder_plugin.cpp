// Test-only VST 2 plug-in that passes its input through and appends it, as
// interleaved 32-bit floats, to the file named by CORVANE_RECORDER_FILE while
// the host's mains are on. CORVANE_RECORDER_CHANNELS (1..32, default 2) sets
// its channel count. Lets a test see what a host feeds the plug-in before it.
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>

#include "platform/vst2/plugin_face.h"
#include "platform/vst2/vst2.h"

namespace {

using namespace corvane::vst2;

constexpr int kMaxChannels = 32;

struct Recorder {
  AEffect effect{};
  int channels = 2;
  std::FILE* file = nullptr;
  float frame[kMaxChannels] = {};
};

Recorder* self(AEffect* e) { return static_cast<Recorder*>(e->object); }

void open_file(Recorder* r) {
  const char* path = std::getenv("CORVANE_RECORDER_FILE");
  if (r->file == nullptr && path != nullptr && *path != '\0') r->file = std::fopen(path, "ab");
}

void close_file(Recorder* r) {
  if (r->file != nullptr) std::fclose(r->file);
  r->file = nullptr;
}

std::intptr_t dispatcher(AEffect* e, std::int32_t opcode, std::int32_t, std::intptr_t value,
                         void* ptr, float) {
  Recorder* r = self(e);
  switch (opcode) {
    case effClose:
      close_file(r);
      delete r;
      return 1;
    case effMainsChanged:
      if (value != 0) {
        open_file(r);
      } else {
        close_file(r);
      }
      return 1;
    case effGetEffectName:
      copy_string(ptr, "Corvane Recorder", kVstMaxEffectNameLen);
      return 1;
    case effGetVendorString:
      copy_string(ptr, "Corvane", kVstMaxVendorStrLen);
      return 1;
    case effGetProductString:
      copy_string(ptr, "Corvane Recorder", kVstMaxProductStrLen);
      return 1;
    case effGetPlugCategory:
      return kPlugCategEffect;
    case effGetVstVersion:
      return kVstVersion;
    case effOpen:
    case effSetSampleRate:
    case effSetBlockSize:
    case effStartProcess:
    case effStopProcess:
      return 1;
    default:
      return 0;
  }
}

void process(AEffect* e, float** inputs, float** outputs, std::int32_t frames) {
  Recorder* r = self(e);
  if (inputs == nullptr || outputs == nullptr || frames <= 0) return;
  for (std::int32_t i = 0; i < frames; ++i) {
    for (int c = 0; c < r->channels; ++c) {
      r->frame[c] = inputs[c] != nullptr ? inputs[c][i] : 0.0f;
    }
    for (int c = 0; c < r->channels; ++c) {
      if (outputs[c] != nullptr) outputs[c][i] = r->frame[c];
    }
    if (r->file != nullptr) {
      std::fwrite(r->frame, sizeof(float), static_cast<std::size_t>(r->channels), r->file);
    }
  }
}

void set_parameter(AEffect*, std::int32_t, float) {}
float get_parameter(AEffect*, std::int32_t) { return 0.0f; }

}  // namespace

CORVANE_EXPORT AEffect* VSTPluginMain(HostCallback host) {
  if (!host_accepts(host)) return nullptr;
  auto* r = new (std::nothrow) Recorder;
  if (r == nullptr) return nullptr;
  if (const char* text = std::getenv("CORVANE_RECORDER_CHANNELS")) {
    const int n = std::atoi(text);
    if (n >= 1 && n <= kMaxChannels) r->channels = n;
  }
  AEffect& e = r->effect;
  e.magic = kEffectMagic;
  e.dispatcher = dispatcher;
  e.process = process;
  e.processReplacing = process;
  e.setParameter = set_parameter;
  e.getParameter = get_parameter;
  e.numPrograms = 1;
  e.numInputs = r->channels;
  e.numOutputs = r->channels;
  e.flags = effFlagsCanReplacing;
  e.ioRatio = 1.0f;
  e.object = r;
  e.uniqueID = four_char("CvRc");
  e.version = 1;
  return &e;
}
