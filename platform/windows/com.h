// COM initialisation, task memory and the MMCSS task: the real API on Windows, the stand-in of
// linux/ elsewhere.
#pragma once

#if defined(_WIN32)
#include "platform/windows/win32/com.h"
#else
#include "platform/windows/linux/com.h"
#endif
