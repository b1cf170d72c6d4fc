// The cv_ exports: the library face over the same VolumePlugin record.
#include <algorithm>
#include <cmath>
#include <new>

#include "volume_plugin/corvane_volume.h"
#include "volume_plugin/volume_plugin.h"

using corvane::volume::VolumePlugin;

namespace {

// The handle is the VolumePlugin itself, cast to the opaque type, so only pointers that came from
// cv_create are valid here. A null handle stays null, and each export checks for that before use.
VolumePlugin* plugin_of(CvVolume* handle) { return reinterpret_cast<VolumePlugin*>(handle); }

}  // namespace

CORVANE_EXPORT CvVolume* cv_create(double sample_rate) {
  // The negated isfinite test turns NaN and both infinities away. The range is inclusive, so 8000
  // and 192000 are themselves accepted.
  if (!std::isfinite(sample_rate) || sample_rate < 8000.0 || sample_rate > 192000.0) return nullptr;
  // The nothrow new yields null when memory is short, which the header promises in place of an
  // exception.
  return reinterpret_cast<CvVolume*>(new (std::nothrow) VolumePlugin(sample_rate));
}

// Deleting a null pointer does nothing, so a null handle is accepted here.
CORVANE_EXPORT void cv_destroy(CvVolume* handle) { delete plugin_of(handle); }

CORVANE_EXPORT void cv_settings(CvVolume* handle, int level_mode, float level_lift_db,
                                float level_offset_db) {
  VolumePlugin* p = plugin_of(handle);
  if (p == nullptr) return;
  if (level_mode >= 0 && level_mode <= 2) {
    // Modes 0, 1 and 2 become the normalised parameter values 0.0, 0.5 and 1.0, the values the VST
    // face reads as Off, Smooth and More.
    p->mode_value.exchange(static_cast<float>(level_mode) * 0.5f);
  }
  if (std::isfinite(level_lift_db)) {
    // Decibels are divided by the range and clamped to 0..1, so a lift of 100 dB stores 1.0, the
    // full range, and a negative lift stores 0.
    p->lift_value.exchange(std::clamp(level_lift_db / corvane::volume::kLiftRangeDb, 0.0f, 1.0f));
  }
  if (std::isfinite(level_offset_db)) {
    p->offset_value.exchange(
        std::clamp(level_offset_db / corvane::volume::kOffsetRangeDb, 0.0f, 1.0f));
  }
}

CORVANE_EXPORT int cv_latency(CvVolume*) { return 0; }

CORVANE_EXPORT float cv_boost(CvVolume* handle) {
  VolumePlugin* p = plugin_of(handle);
  return p != nullptr ? p->boost.load() : 0.0f;
}

CORVANE_EXPORT float cv_reduction(CvVolume* handle) {
  VolumePlugin* p = plugin_of(handle);
  return p != nullptr ? p->reduction.load() : 0.0f;
}

CORVANE_EXPORT void cv_process(CvVolume* handle, float* stereo, int frames) {
  // Audio thread: no allocation, no locks.
  VolumePlugin* p = plugin_of(handle);
  if (p == nullptr || stereo == nullptr || frames <= 0) return;
  // Null handles, null buffers and non-positive frame counts are turned away above, so the plug-in
  // only sees real blocks.
  p->process_interleaved(stereo, frames);
}
