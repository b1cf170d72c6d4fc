// Test-only VST 2 plug-in that passes its input through and appends it, as
// interleaved 32-bit floats, to the file named by CORVANE_RECORDER_FILE while
// the host's mains are on. CORVANE_RECORDER_CHANNELS (1..32, default 2) sets
// its channel count. Lets a test see what a host feeds the plug-in before it.
#include <cstdio>
#include <cstdlib>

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

  Recorder() = default;
  ~Recorder() { close_file(); }
  Recorder(const Recorder&) = delete;
  Recorder& operator=(const Recorder&) = delete;

  static std::intptr_t dispatcher(AEffect* e, std::int32_t opcode, std::int32_t index,
                                  std::intptr_t value, void* ptr, float opt);
  static void processReplacing(AEffect* e, float** inputs, float** outputs,
                               std::int32_t frames) noexcept;
  static void setParameter(AEffect*, std::int32_t, float) noexcept {}
  static float getParameter(AEffect*, std::int32_t) noexcept { return 0.0f; }

  // The channel count from the environment, then the descriptor.
  void init_descriptor();

  void open_file();
  void close_file();
};

void Recorder::open_file() {
  const char* path = std::getenv("CORVANE_RECORDER_FILE");
  if (file == nullptr && path != nullptr && *path != '\0') file = std::fopen(path, "ab");
}

void Recorder::close_file() {
  if (file != nullptr) std::fclose(file);
  file = nullptr;
}

std::intptr_t Recorder::dispatcher(AEffect* e, std::int32_t opcode, std::int32_t,
                                   std::intptr_t value, void* ptr, float) {
  Recorder* r = self<Recorder>(e);
  switch (opcode) {
    case effClose:
      delete r;  // closes the file
      return 1;
    case effMainsChanged:
      if (value != 0) {
        r->open_file();
      } else {
        r->close_file();
      }
      return 1;
    case effOpen:
    case effSetSampleRate:
    case effSetBlockSize:
    case effStartProcess:
    case effStopProcess:
      return 1;
    default:  // vendor version 0
      return answer_names(opcode, ptr, {"Corvane Recorder", "Corvane", "Corvane Recorder", 0});
  }
}

void Recorder::processReplacing(AEffect* e, float** inputs, float** outputs,
                                std::int32_t frames) noexcept {
  if (!has_block(inputs, outputs, frames)) return;
  Recorder* r = self<Recorder>(e);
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

void Recorder::init_descriptor() {
  if (const char* text = std::getenv("CORVANE_RECORDER_CHANNELS")) {
    const int n = std::atoi(text);
    if (n >= 1 && n <= kMaxChannels) channels = n;
  }
  // No parameters, no chunks.
  effect = plugin_effect(this, 0, channels, channels, four_char("CvRc"), 1, effFlagsCanReplacing);
}

}  // namespace

CORVANE_EXPORT AEffect* VSTPluginMain(HostCallback host) { return create_effect<Recorder>(host); }
