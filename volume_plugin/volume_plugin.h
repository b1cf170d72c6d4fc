#pragma once
// The volume plug-in record: one stereo AutoLeveler behind a VST 2 effect
// descriptor, with three normalised parameters (Mode, Lift, Offset) shared by
// the plug-in face and the cv_ library face.
#include <atomic>
#include <cstdint>

#include "engine/auto_leveler.h"
#include "platform/vst2/vst2.h"

namespace corvane::volume {

constexpr std::int32_t kNumParams = 3;
constexpr std::int32_t kParamMode = 0;
constexpr std::int32_t kParamLift = 1;
constexpr std::int32_t kParamOffset = 2;
constexpr float kLiftRangeDb = 12.0f;    // Lift 0..1 maps to 0..12 dB of maximum boost
constexpr float kOffsetRangeDb = 48.0f;  // Offset 0..1 maps to 0..48 dB
constexpr std::int32_t kChunkSize = 16;  // "CVD1" and three little-endian floats
constexpr std::int32_t kVersion = 200;
constexpr double kDefaultRate = 48000.0;

static_assert(std::atomic<float>::is_always_lock_free);
static_assert(std::atomic<std::uint64_t>::is_always_lock_free);

struct VolumePlugin {
  vst2::AEffect effect{};                 // descriptor; all zero for a cv_create handle
  AutoLeveler leveler;                    // touched only by the thread that processes blocks
  std::atomic<float> mode_value{0.0f};    // Mode, normalised 0..1
  std::atomic<float> lift_value{0.25f};   // Lift, normalised 0..1 (3 dB)
  std::atomic<float> offset_value{0.0f};  // Offset, normalised 0..1
  std::atomic<float> boost{0.0f};         // leveler.gain_db after the last block, dB
  std::atomic<float> reduction{0.0f};     // always 0
  unsigned char chunk[kChunkSize] = {};   // handed to the host by effGetChunk
  // A rate from effSetSampleRate that the next block resets the leveller
  // with, so that a rate change never races with a block on the audio
  // thread: bit 32 set over the float's bits; 0 while none waits.
  std::atomic<std::uint64_t> pending_rate{0};

  // The leveller reset for `rate` (48000 for a plug-in instance).
  explicit VolumePlugin(double rate = kDefaultRate) noexcept { leveler.reset(rate); }

  // VST entry points; effect->object is the VolumePlugin.
  static std::intptr_t dispatcher(vst2::AEffect* effect, std::int32_t opcode, std::int32_t index,
                                  std::intptr_t value, void* ptr, float opt);
  static void processReplacing(vst2::AEffect* effect, float** inputs, float** outputs,
                               std::int32_t frames) noexcept;
  static void setParameter(vst2::AEffect* effect, std::int32_t index, float value) noexcept;
  static float getParameter(vst2::AEffect* effect, std::int32_t index) noexcept;

  // Fills the descriptor with the plug-in's settings.
  void init_descriptor();

  // The leveller settings from the current parameters (read once each).
  AutoLevelerSettings settings() const;

  // Dispatcher thread: the leveller is reset for `rate` (48000 outside
  // 8000..192000) before the next block.
  void request_rate(float rate) noexcept;
  // Audio thread, at the start of a block: applies a waiting rate.
  void adopt_rate() noexcept;

  // Audio thread: no allocation, no locks. Levels `frames` stereo frames; the
  // two samples of a frame are read before either output is written, so
  // in-place buffers work.
  void process_planar(float* const* inputs, float* const* outputs, std::int32_t frames) noexcept;
  void process_interleaved(float* stereo, std::int32_t frames) noexcept;

  // Accepts a volume chunk (exact size, magic, three finite values in 0..1);
  // false leaves every value unchanged.
  bool set_chunk(const void* bytes, std::intptr_t size) noexcept;
  // Fills `chunk` from the current values.
  void fill_chunk() noexcept;
};

// Mode from its normalised value: value x 2 in single precision, rounded to
// the nearest integer with halves away from zero (0 Off, 1 Smooth, 2 More).
std::int32_t level_mode_of(float mode_value) noexcept;

}  // namespace corvane::volume
