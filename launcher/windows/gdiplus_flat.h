// The GDI+ flat interface, without the C++ classes' dependence on min and max macros.
#pragma once

#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>
#include <objidl.h>

#include <algorithm>

namespace Gdiplus {
using std::max;
using std::min;
}  // namespace Gdiplus
#include <gdiplus.h>

namespace corvane::launcher::win {
namespace gdip = Gdiplus::DllExports;
}  // namespace corvane::launcher::win
