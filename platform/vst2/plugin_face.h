#pragma once
// Plumbing the project's effect plug-ins share: the entry (host check,
// instance, effect record), the way back from an effect record to its
// instance, the guard of a host's block, and the dispatcher's answers that
// differ between plug-ins only in their texts.
#include <cstdint>
#include <new>
#include <span>

#include "platform/vst2/vst2.h"

namespace corvane::vst2 {

// True when the host is there and answers audioMasterVersion.
inline bool host_accepts(HostCallback host) {
  return host != nullptr && host(nullptr, audioMasterVersion, 0, 0, nullptr, 0.0f) != 0;
}

// An effect record for `object`, routed to Plugin's static entry points
// (dispatcher, processReplacing for both process slots, setParameter,
// getParameter): one program, replacing with program chunks unless `flags`
// says otherwise, no latency.
template <class Plugin>
AEffect plugin_effect(Plugin* object, std::int32_t params, std::int32_t inputs,
                      std::int32_t outputs, std::int32_t unique_id, std::int32_t version,
                      std::int32_t flags = effFlagsCanReplacing | effFlagsProgramChunks) {
  AEffect e{};
  e.magic = kEffectMagic;
  e.dispatcher = &Plugin::dispatcher;
  e.process = &Plugin::processReplacing;
  e.processReplacing = &Plugin::processReplacing;
  e.setParameter = &Plugin::setParameter;
  e.getParameter = &Plugin::getParameter;
  e.numPrograms = 1;
  e.numParams = params;
  e.numInputs = inputs;
  e.numOutputs = outputs;
  e.flags = flags;
  e.initialDelay = 0;
  e.ioRatio = 1.0f;
  e.object = object;
  e.uniqueID = unique_id;
  e.version = version;
  return e;
}

// The instance behind an effect record made by plugin_effect.
template <class Plugin>
Plugin* self(AEffect* effect) noexcept {
  return static_cast<Plugin*>(effect->object);
}

// VSTPluginMain's work: null without a host that answers audioMasterVersion
// (the callback is not kept) or when the instance cannot be allocated; else
// a new Plugin whose init_descriptor() has filled its effect record.
template <class Plugin>
AEffect* create_effect(HostCallback host) {
  if (!host_accepts(host)) return nullptr;
  auto* p = new (std::nothrow) Plugin;
  if (p == nullptr) return nullptr;
  p->init_descriptor();
  return &p->effect;
}

// True when a host's block has both channel arrays and at least one frame;
// processReplacing leaves every other call alone.
inline bool has_block(float** inputs, float** outputs, std::int32_t frames) noexcept {
  return inputs != nullptr && outputs != nullptr && frames > 0;
}

struct PluginNames {
  const char* effect;    // effGetEffectName
  const char* vendor;    // effGetVendorString
  const char* product;   // effGetProductString
  std::int32_t version;  // effGetVendorVersion
};

// The dispatcher's answer to an effect's category, names and versions; 0 for
// every other opcode.
inline std::intptr_t answer_names(std::int32_t opcode, void* ptr,
                                  const PluginNames& names) noexcept {
  switch (opcode) {
    case effGetPlugCategory:
      return kPlugCategEffect;
    case effGetEffectName:
      copy_string(ptr, names.effect, kVstMaxEffectNameLen);
      return 1;
    case effGetVendorString:
      copy_string(ptr, names.vendor, kVstMaxVendorStrLen);
      return 1;
    case effGetProductString:
      copy_string(ptr, names.product, kVstMaxProductStrLen);
      return 1;
    case effGetVendorVersion:
      return names.version;
    case effGetVstVersion:
      return kVstVersion;
    default:
      return 0;
  }
}

struct ParamText {
  const char* name;   // effGetParamName
  const char* label;  // effGetParamLabel
};

// The texts of an effect with parameters. An index outside the table
// answers as its last row.
struct PluginTexts {
  PluginNames names;
  const char* program;                // effGetProgramName
  std::span<const ParamText> params;  // one row per parameter, at least one

  const ParamText& param(std::int32_t index) const noexcept {
    return has_param(index) ? params[static_cast<std::size_t>(index)] : params.back();
  }
  bool has_param(std::int32_t index) const noexcept {
    return index >= 0 && static_cast<std::size_t>(index) < params.size();
  }
};

// The dispatcher's answers that plug-ins with parameters give alike, for
// every opcode the plug-in does not answer itself: effOpen, effClose (frees
// `p`), the program and parameter names and labels, effCanBeAutomated for
// each parameter, effStartProcess and effStopProcess, then answer_names.
template <class Plugin>
std::intptr_t answer_shared(Plugin* p, std::int32_t opcode, std::int32_t index, void* ptr,
                            const PluginTexts& texts) noexcept {
  switch (opcode) {
    case effOpen:
      return 1;
    case effClose:
      delete p;
      return 1;
    case effGetProgramName:
      copy_string(ptr, texts.program, kVstMaxProgNameLen);
      return 1;
    case effGetParamLabel:
      copy_param_string(ptr, texts.param(index).label);
      return 1;
    case effGetParamName:
      copy_param_string(ptr, texts.param(index).name);
      return 1;
    case effCanBeAutomated:
      return texts.has_param(index) ? 1 : 0;
    case effStartProcess:
    case effStopProcess:
      return 1;
    default:
      return answer_names(opcode, ptr, texts.names);
  }
}

}  // namespace corvane::vst2
