// Basic Windows types, result codes and constants: the real API on Windows, the stand-in of linux/
// elsewhere.
#pragma once

#if defined(_WIN32)
#include "platform/windows/win32/win_types.h"
#else
#include "platform/windows/linux/win_types.h"
#endif
