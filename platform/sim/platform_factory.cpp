// CoCreateInstance: the installed simulated endpoint system, or one built from the
// scenario file named in CORVANE_AUDIO_SCENARIO (kept for the life of the process). On
// Windows, without either, the system's own.
#include <cstdlib>
#include <exception>
#include <mutex>

#include "platform/windows/core_audio.h"
#include "platform/windows/kernel.h"
#include "platform/sim/com_objects.h"
#include "platform/sim/scenario.h"
#include "platform/sim/sim_audio.h"

namespace corvane::win {
namespace {

using platform::sim::AudioSystem;

// Lives for the whole process. When the static is destroyed, the destructor writes the trace and
// sink files and uninstalls the system, but only if a scenario system was built.
struct ScenarioSystem {
  std::shared_ptr<AudioSystem> system;
  platform::sim::ScenarioOutputs outputs;
  ~ScenarioSystem() {
    if (system) {
      platform::sim::write_scenario_outputs(*system, outputs);
      AudioSystem::uninstall();
    }
  }
};

// The result of CoCreateInstance without a scenario: on Linux no enumerator is registered.
constexpr HRESULT kNoScenario = REGDB_E_CLASSNOTREG;

// Together these make the environment read and the parse run at most once per process.
// g_scenario_result then hands that first outcome to every later call, success or failure.
std::mutex g_factory_mutex;
HRESULT g_scenario_result = S_OK;
bool g_scenario_loaded = false;

ScenarioSystem& scenario_system() {
  static ScenarioSystem s;
  return s;
}

// Lock held.
HRESULT load_scenario(std::shared_ptr<AudioSystem>& out) {
  if (!g_scenario_loaded) {
    g_scenario_loaded = true;
    const char* path = std::getenv("CORVANE_AUDIO_SCENARIO");
    if (path == nullptr || path[0] == '\0') {
      g_scenario_result = kNoScenario;
    } else {
      std::vector<std::uint8_t> bytes;
      // A file over 16 MiB (16 << 20 bytes) fails the read too and is reported the same way as a
      // missing one.
      if (!platform::read_file(path, 16u << 20, bytes)) {
        g_scenario_result = hresult_from_win32(ERROR_FILE_NOT_FOUND);
      } else {
        platform::sim::Builder builder;
        std::string error;
        ScenarioSystem& s = scenario_system();
        if (!platform::sim::parse_scenario(std::string(bytes.begin(), bytes.end()), builder,
                                           s.outputs, error)) {
          g_scenario_result = hresult_from_win32(13);  // ERROR_INVALID_DATA
        } else {
          try {
            // A scenario that parsed but throws while being built or installed is reported as
            // invalid data, like a parse error.
            s.system = builder.build();
            s.system->install();
            g_scenario_result = S_OK;
          } catch (const std::exception&) {
            g_scenario_result = hresult_from_win32(13);  // ERROR_INVALID_DATA
          }
        }
      }
    }
  }
  // out may be empty, so callers go by the returned result.
  out = scenario_system().system;
  return g_scenario_result;
}

}  // namespace

HRESULT CoCreateInstance(REFCLSID clsid, IUnknown* outer, DWORD clsctx, REFIID iid, void** out) {
#ifdef _WIN32
  // On Windows the real COM function is used only when no simulated system is installed and no
  // scenario is named. A scenario that failed to load falls through and its error is returned
  // below.
  if (!platform::sim::installed_system()) {
    std::shared_ptr<AudioSystem> system;
    HRESULT r = S_OK;
    {
      std::lock_guard<std::mutex> lk(g_factory_mutex);
      r = load_scenario(system);
    }
    if (r == kNoScenario) return ::CoCreateInstance(clsid, outer, clsctx, iid, out);
  }
#else
  (void)clsctx;
#endif
  if (out == nullptr) return E_POINTER;
  *out = nullptr;
  // Aggregation is refused before the class is even checked.
  if (outer != nullptr) return hr(0x80040110);  // CLASS_E_NOAGGREGATION
  if (!(clsid == CLSID_MMDeviceEnumerator)) return REGDB_E_CLASSNOTREG;
  std::shared_ptr<AudioSystem> system = platform::sim::installed_system();
  if (!system) {
    std::lock_guard<std::mutex> lk(g_factory_mutex);
    const HRESULT r = load_scenario(system);
    if (r < 0) return r;
  }
  // An injected CoCreateInstance failure comes before the interface check, so it fires even for an
  // iid that would be refused.
  const HRESULT injected = platform::sim::injected_failure(system, "CoCreateInstance");
  if (injected != S_OK) return injected;
  if (!(iid == IID_IMMDeviceEnumerator) && !(iid == IID_IUnknown)) return E_NOINTERFACE;
  return platform::sim::create_enumerator(system, out);
}

}  // namespace corvane::win
