// The volume plug-in's VST 2 face: entry, dispatcher, parameters, chunk and
// block processing.
#include "volume_plugin/volume_plugin.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <iterator>

#include "platform/vst2/plugin_face.h"

namespace corvane::volume {

namespace {

// The first four bytes of every chunk: `fill_chunk` writes them, and `set_chunk` rejects any chunk
// that starts differently.
constexpr char kChunkMagic[4] = {'C', 'V', 'D', '1'};

// Flag in bit 32, above the float's 32 bits. A requested rate whose bits are all zero (0.0f) still
// differs from 0, the "nothing waiting" value.
constexpr std::uint64_t kRateWaiting = std::uint64_t{1} << 32;

constexpr vst2::ParamText kParamTexts[] = {{"Mode", ""}, {"Lift", "dB"}, {"Offset", ""}};
static_assert(std::ssize(kParamTexts) == kNumParams);
constexpr vst2::PluginTexts kTexts{
    {"Corvane Volume", "Corvane", "Corvane Volume", kVersion}, "Corvane", kParamTexts};

// Maps a parameter index to its atomic. Any other index gives nullptr, which `setParameter`
// ignores and `getParameter` reads as 0.
std::atomic<float>* parameter_slot(VolumePlugin* p, std::int32_t index) {
  switch (index) {
    case kParamMode:
      return &p->mode_value;
    case kParamLift:
      return &p->lift_value;
    case kParamOffset:
      return &p->offset_value;
    default:
      return nullptr;
  }
}

// Rejects NaN, infinities and values outside 0..1, so values loaded from a chunk keep the range
// that `setParameter` clamps to.
bool valid_chunk_value(float v) { return std::isfinite(v) && v >= 0.0f && v <= 1.0f; }

// Through `level_mode_of`, 0 gives "Off", 0.5 gives "Smooth" and 1.0 gives "More"; any result
// other than 0 or 1 also shows "More".
const char* mode_name(float mode_value) {
  switch (level_mode_of(mode_value)) {
    case 0:
      return "Off";
    case 1:
      return "Smooth";
    default:
      return "More";
  }
}

// One decimal place: Lift 0.25 × 12 dB gives "3.0".
void display_db(void* ptr, float db) {
  char text[32];
  std::snprintf(text, sizeof text, "%.1f", static_cast<double>(db));
  vst2::copy_param_string(ptr, text);
}

}  // namespace

std::int32_t level_mode_of(float mode_value) noexcept {
  // Example: mode 0.25 doubles to 0.5 and truncates to 0. The remainder 0.5 reaches one half, so
  // the result is 1. Mode -0.3 doubles to -0.6 and truncates to -0; the remainder 0.6 adds
  // copysign(1, -0.6), so the result is -1.
  const float doubled = mode_value * 2.0f;
  // Nearest, halves away from zero, written out: MinGW-w64's round adds 0.5 and floors,
  // which takes the float just below a half up to 1. The difference is exact.
  float nearest = std::trunc(doubled);
  if (std::fabs(doubled - nearest) >= 0.5f) nearest += std::copysign(1.0f, doubled);
  return static_cast<std::int32_t>(nearest);
}

// Each parameter is loaded once, so one block runs on fixed settings. The three loads may still
// see different writes from another thread.
AutoLevelerSettings VolumePlugin::settings() const {
  AutoLevelerSettings s;
  s.level_mode = level_mode_of(mode_value.load(std::memory_order_relaxed));
  s.level_lift_db = static_cast<double>(lift_value.load(std::memory_order_relaxed) * kLiftRangeDb);
  s.level_offset_db =
      static_cast<double>(offset_value.load(std::memory_order_relaxed) * kOffsetRangeDb);
  return s;
}

// Overwrites any rate still waiting, so only the latest request reaches the leveller.
void VolumePlugin::request_rate(float rate) noexcept {
  pending_rate.store(kRateWaiting | std::bit_cast<std::uint32_t>(rate));
}

void VolumePlugin::adopt_rate() noexcept {
  // Audio thread: one relaxed load per block while no rate waits.
  if (pending_rate.load(std::memory_order_relaxed) == 0) return;
  // Taking and clearing in one exchange means a request that arrives after the relaxed load is not
  // lost. A request made after the exchange waits for the next block. The cast drops the flag bit.
  const auto bits = static_cast<std::uint32_t>(pending_rate.exchange(0));
  leveler.reset(static_cast<double>(std::bit_cast<float>(bits)));
}

void VolumePlugin::process_planar(float* const* inputs, float* const* outputs,
                                  std::int32_t frames) noexcept {
  // Audio thread: no allocation, no locks.
  const AutoLevelerSettings s = settings();
  for (std::int32_t i = 0; i < frames; ++i) {
    float left = 0.0f, right = 0.0f;
    leveler.process(inputs[0][i], inputs[1][i], left, right, s);
    outputs[0][i] = left;
    outputs[1][i] = right;
  }
  // Published after the loop, so readers see the gain at the end of the last complete block.
  boost.exchange(static_cast<float>(leveler.gain_db));
  reduction.exchange(0.0f);
}

// The cv_ path: the same per-frame levelling as `process_planar`, in place on L,R pairs. It does
// not call `adopt_rate`.
void VolumePlugin::process_interleaved(float* stereo, std::int32_t frames) noexcept {
  // Audio thread: no allocation, no locks.
  const AutoLevelerSettings s = settings();
  for (std::size_t i = 0, n = static_cast<std::size_t>(frames); i < n; ++i) {
    float left = 0.0f, right = 0.0f;
    leveler.process(stereo[2 * i], stereo[2 * i + 1], left, right, s);
    stereo[2 * i] = left;
    stereo[2 * i + 1] = right;
  }
  boost.exchange(static_cast<float>(leveler.gain_db));
  reduction.exchange(0.0f);
}

bool VolumePlugin::set_chunk(const void* bytes, std::intptr_t size) noexcept {
  if (size != kChunkSize || bytes == nullptr) return false;
  const auto* b = static_cast<const unsigned char*>(bytes);
  if (std::memcmp(b, kChunkMagic, sizeof kChunkMagic) != 0) return false;
  float values[3];
  std::memcpy(values, b + 4, sizeof values);
  for (float v : values) {
    if (!valid_chunk_value(v)) return false;
  }
  // Stores happen only after all three values have passed validation.
  mode_value.exchange(values[0]);
  lift_value.exchange(values[1]);
  offset_value.exchange(values[2]);
  return true;
}

// Rewrites the instance's single `chunk` buffer. The floats are copied in the machine's own byte
// order after the magic.
void VolumePlugin::fill_chunk() noexcept {
  const float values[3] = {mode_value.load(), lift_value.load(), offset_value.load()};
  std::memcpy(chunk, kChunkMagic, sizeof kChunkMagic);
  std::memcpy(chunk + 4, values, sizeof values);
}

void VolumePlugin::init_descriptor() {
  effect = vst2::plugin_effect(this, kNumParams, 2, 2, vst2::four_char("CvDy"), kVersion);
}

std::intptr_t VolumePlugin::dispatcher(vst2::AEffect* effect, std::int32_t opcode,
                                       std::int32_t index, std::intptr_t value, void* ptr,
                                       float opt) {
  VolumePlugin* p = vst2::self<VolumePlugin>(effect);
  switch (opcode) {
    // Any index other than Mode or Lift displays the Offset value.
    case vst2::effGetParamDisplay:
      if (index == kParamMode) {
        vst2::copy_param_string(ptr, mode_name(p->mode_value.load()));
      } else if (index == kParamLift) {
        display_db(ptr, p->lift_value.load() * kLiftRangeDb);
      } else {
        display_db(ptr, p->offset_value.load() * kOffsetRangeDb);
      }
      return 1;
    case vst2::effSetSampleRate:
      // The reset is deferred to the audio thread. `initialDelay` stays 0, so `effGetTailSize`
      // answers 0.
      p->request_rate(opt);
      p->effect.initialDelay = 0;
      return 1;
    case vst2::effSetBlockSize:
    case vst2::effMainsChanged:
      return 1;
    case vst2::effGetChunk:
      // The host passes a `void**`. It receives the address of `chunk`, which stays valid until
      // the next `effGetChunk` refills it.
      if (ptr == nullptr) return 0;
      p->fill_chunk();
      *static_cast<void**>(ptr) = p->chunk;
      return kChunkSize;
    case vst2::effSetChunk:
      return p->set_chunk(ptr, value) ? 1 : 0;
    case vst2::effGetTailSize:
      return p->effect.initialDelay;
    // Every other opcode is answered from the shared texts and descriptor.
    default:
      return vst2::answer_shared(p, opcode, index, ptr, kTexts);
  }
}

void VolumePlugin::processReplacing(vst2::AEffect* effect, float** inputs, float** outputs,
                                    std::int32_t frames) noexcept {
  // Audio thread: no allocation, no locks.
  if (!vst2::has_block(inputs, outputs, frames)) return;
  // Both channels must exist on each side, because the leveller always reads and writes two.
  if (inputs[0] == nullptr || inputs[1] == nullptr || outputs[0] == nullptr ||
      outputs[1] == nullptr) {
    return;
  }
  VolumePlugin* p = vst2::self<VolumePlugin>(effect);
  // Resets for a waiting rate before any frame of this block is levelled.
  p->adopt_rate();
  p->process_planar(inputs, outputs, frames);
}

void VolumePlugin::setParameter(vst2::AEffect* effect, std::int32_t index, float value) noexcept {
  std::atomic<float>* slot = parameter_slot(vst2::self<VolumePlugin>(effect), index);
  // Non-finite values are dropped. Others are clamped, for example 1.7 becomes 1.0.
  if (slot == nullptr || !std::isfinite(value)) return;
  slot->exchange(std::clamp(value, 0.0f, 1.0f));
}

float VolumePlugin::getParameter(vst2::AEffect* effect, std::int32_t index) noexcept {
  std::atomic<float>* slot = parameter_slot(vst2::self<VolumePlugin>(effect), index);
  return slot != nullptr ? slot->load() : 0.0f;
}

}  // namespace corvane::volume

// Exported entry point; it builds a `VolumePlugin` bound to the host callback.
CORVANE_EXPORT corvane::vst2::AEffect* VSTPluginMain(corvane::vst2::HostCallback host) {
  return corvane::vst2::create_effect<corvane::volume::VolumePlugin>(host);
}
