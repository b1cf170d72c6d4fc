// The transport status file: control_path + ".transport", one line of JSON with 39 keys that
// the volume observer rewrites whole on every fourth cycle (volume_link.h).
#pragma once

#include <cstdint>
#include <string>

#include "host/volume_link.h"

namespace corvane::host {

// The file's single line: 39 keys, no spaces, no line end, numbers independent of the
// process locale.
std::string format_transport_status(const TransportStatus& status, const VolumeCycle& cycle,
                                    std::uint64_t time_ms);

// Rewrites control_path + ".transport" whole with the current system time; a file that
// cannot be opened or written is skipped silently.
void write_transport_status(const TransportStatus& status, const VolumeCycle& cycle);

}  // namespace corvane::host
