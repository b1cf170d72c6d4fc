#pragma once
// Plumbing the project's effect plug-ins share: the entry's host check, the
// effect record filled from a plug-in class, and the answers to the opcodes
// that only ask for the plug-in's names and versions.
#include <cstdint>

#include "platform/vst2/vst2.h"

namespace corvane::vst2 {

// True when the host is there and answers audioMasterVersion.
inline bool host_accepts(HostCallback host) {
  return host != nullptr && host(nullptr, audioMasterVersion, 0, 0, nullptr, 0.0f) != 0;
}

// An effect record for `object`, routed to Plugin's static entry points
// (dispatcher, processReplacing for both process slots, setParameter,
// getParameter): one program, replacing, program chunks, no latency.
template <class Plugin>
AEffect plugin_effect(Plugin* object, std::int32_t params, std::int32_t inputs,
                      std::int32_t outputs, std::int32_t unique_id, std::int32_t version) {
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
  e.flags = effFlagsCanReplacing | effFlagsProgramChunks;
  e.initialDelay = 0;
  e.ioRatio = 1.0f;
  e.object = object;
  e.uniqueID = unique_id;
  e.version = version;
  return e;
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

}  // namespace corvane::vst2
