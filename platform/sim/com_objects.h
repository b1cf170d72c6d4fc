// The simulated system's COM objects as CoCreateInstance (the platform factory) hands
// them out.
#pragma once

#include <memory>

#include "platform/sim/sim_audio.h"
#include "platform/windows/win_types.h"

namespace corvane::platform::sim {

// A new IMMDeviceEnumerator of the system in out (one reference).
win::HRESULT create_enumerator(const std::shared_ptr<AudioSystem>& system, void** out);

// A call of method with no endpoint, run through the system's failure rules (and traced):
// the injected result, or S_OK.
win::HRESULT injected_failure(const std::shared_ptr<AudioSystem>& system, const char* method);

}  // namespace corvane::platform::sim
