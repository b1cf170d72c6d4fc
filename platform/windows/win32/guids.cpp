// The Core Audio interface and class ids, defined once for the whole program.
#include <initguid.h>

#include "platform/windows/core_audio.h"
