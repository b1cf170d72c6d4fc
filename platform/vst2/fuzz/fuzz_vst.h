#pragma once
// What the plug-in fuzz targets do to an effect as a host would.
#include "platform/vst2/vst2.h"

namespace corvane::fuzz {

// One block of 32 silent frames on two channels through processReplacing.
inline void process_silence(vst2::AEffect* effect) {
  static float in[2][32] = {};
  static float out[2][32] = {};
  float* ins[2] = {in[0], in[1]};
  float* outs[2] = {out[0], out[1]};
  effect->processReplacing(effect, ins, outs, 32);
}

}  // namespace corvane::fuzz
