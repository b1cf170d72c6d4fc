/*
 * Lists the calls the host makes while opening its audio endpoints, in the order it makes them,
 * with the step name each call's failure shows. A row picks out one call by its method, the
 * endpoint it is made on (none for the first call, which is tied to no endpoint), and which
 * matching call on that endpoint it is. A row is identified by the method, endpoint and count
 * together, not by the step name alone. For example, "Read Windows volume" appears for both
 * endpoints, and IMMDevice::Activate on the virtual input is the first, second and third matching
 * call for the volume control, capture and clock.
 */
#pragma once
// The host's endpoint-opening calls in their order, each with the step name its failure
// shows, for a virtual input that takes the minimum period and a listening output without
// IAudioClient3 (a shared fallback stream after its period hold fails).
#include <cstdint>

namespace corvane::testsupport {

// none marks a call made before either endpoint is found.
enum class StepEndpoint { none, virtual_input, listening_output };

struct OpeningStep {
  const char* method;
  StepEndpoint endpoint;
  // Counted from 1 per method and endpoint: GetBufferSize on the virtual input is 1 for "Capture
  // buffer size" and 2 for the later "Virtual buffer size".
  std::uint32_t nth;  // which matching call on that endpoint
  const char* step;
};

// There are 28 rows, in call order. The listening output has no third Activate and no period hold
// here, which matches the shared fallback stream.
inline constexpr OpeningStep kOpeningSteps[] = {
    {"CoCreateInstance", StepEndpoint::none, 1, "Enumerate endpoints"},
    {"IMMDeviceEnumerator::GetDevice", StepEndpoint::virtual_input, 1, "Find virtual input"},
    {"IMMDeviceEnumerator::GetDevice", StepEndpoint::listening_output, 1, "Find listening output"},
    {"IMMDevice::Activate", StepEndpoint::virtual_input, 1, "Open Windows virtual volume control"},
    {"IMMDevice::Activate", StepEndpoint::listening_output, 1,
     "Open Windows listening volume control"},
    {"IAudioEndpointVolume::GetMasterVolumeLevelScalar", StepEndpoint::listening_output, 1,
     "Read Windows volume"},
    {"IAudioEndpointVolume::GetMute", StepEndpoint::listening_output, 1, "Read Windows mute"},
    {"IAudioEndpointVolume::SetMute", StepEndpoint::virtual_input, 1, "Set Windows mute"},
    {"IAudioEndpointVolume::SetMasterVolumeLevelScalar", StepEndpoint::virtual_input, 1,
     "Set Windows volume"},
    {"IAudioEndpointVolume::GetMasterVolumeLevelScalar", StepEndpoint::virtual_input, 1,
     "Read Windows volume"},
    {"IMMDevice::Activate", StepEndpoint::virtual_input, 2, "Activate virtual capture"},
    {"IMMDevice::Activate", StepEndpoint::virtual_input, 3, "Activate virtual clock"},
    {"IMMDevice::Activate", StepEndpoint::listening_output, 2, "Activate listening output"},
    {"IAudioClient::GetMixFormat", StepEndpoint::virtual_input, 1, "Read endpoint mix format"},
    {"IAudioClient::GetMixFormat", StepEndpoint::listening_output, 1, "Read endpoint mix format"},
    {"IAudioClient::Initialize", StepEndpoint::virtual_input, 1, "Open shared audio stream"},
    {"IAudioClient::Initialize", StepEndpoint::listening_output, 1, "Open shared audio stream"},
    {"IAudioClient::GetService", StepEndpoint::virtual_input, 1, "Capture service"},
    {"IAudioClient::GetService", StepEndpoint::listening_output, 1, "Render service"},
    {"IAudioClient::GetService", StepEndpoint::listening_output, 2, "Playback clock service"},
    {"IAudioClock::GetFrequency", StepEndpoint::listening_output, 1, "Playback clock frequency"},
    {"IAudioClient::GetService", StepEndpoint::virtual_input, 2, "Keepalive service"},
    {"IAudioClient::SetEventHandle", StepEndpoint::virtual_input, 1, "Capture event"},
    {"IAudioClient::SetEventHandle", StepEndpoint::listening_output, 1, "Render event"},
    {"IAudioClient::GetBufferSize", StepEndpoint::virtual_input, 1, "Capture buffer size"},
    {"IAudioClient::GetBufferSize", StepEndpoint::listening_output, 1, "Render buffer size"},
    {"IAudioClient::GetBufferSize", StepEndpoint::virtual_input, 2, "Virtual buffer size"},
    {"IAudioClient::GetDevicePeriod", StepEndpoint::listening_output, 1,
     "Read audio engine period"},
};

}  // namespace corvane::testsupport
