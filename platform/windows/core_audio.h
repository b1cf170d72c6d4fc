// Core Audio interfaces: device enumeration, shared-mode audio clients, capture, render, playback
// clock and endpoint volume: the real API on Windows, the stand-in of linux/ elsewhere.
#pragma once

#if defined(_WIN32)
#include "platform/windows/win32/core_audio.h"
#else
#include "platform/windows/linux/core_audio.h"
#endif
