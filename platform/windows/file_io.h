// File handles: CreateFileW for whole-file reads and truncating writes, the size query, one-call
// reads and writes: the real API on Windows, the stand-in of linux/ elsewhere.
#pragma once

#if defined(_WIN32)
#include "platform/windows/win32/file_io.h"
#else
#include "platform/windows/linux/file_io.h"
#endif
