// COM initialisation, task memory and the MMCSS task from the toolchain's headers, named in
// corvane::win.
#pragma once

#include "platform/windows/win_types.h"

#include <objbase.h>
#include <avrt.h>

namespace corvane::win {

using ::AVRT_PRIORITY;
using ::AVRT_PRIORITY_CRITICAL;
using ::AVRT_PRIORITY_HIGH;
using ::AVRT_PRIORITY_LOW;
using ::AVRT_PRIORITY_NORMAL;
using ::AVRT_PRIORITY_VERYLOW;
using ::AvRevertMmThreadCharacteristics;
using ::AvSetMmThreadCharacteristicsW;
using ::AvSetMmThreadPriority;
using ::COINIT_APARTMENTTHREADED;
using ::COINIT_MULTITHREADED;
using ::CoInitializeEx;
using ::CoTaskMemAlloc;
using ::CoTaskMemFree;
using ::CoUninitialize;

}  // namespace corvane::win
