// The box that tells the user the desktop application could not be started: a small
// window of its own with the text and an OK button, closed by the button, Enter, Escape
// or the window system's close request.
#pragma once

#include <X11/Xlib.h>

#include <string>

#include "launcher/x_display.h"

namespace corvane::launcher {

// The text for a failed start with error number `code`.
std::string start_failure_text(int code);

// The box's text is also kept in this UTF8_STRING property of its window.
constexpr const char* kErrorTextProperty = "_SORVEL_ERROR_TEXT";

// The OK button's size and its distance from the box's right and bottom edges.
constexpr int kErrorButtonWidth = 88;
constexpr int kErrorButtonHeight = 28;
constexpr int kErrorBoxMargin = 16;

// Shows `text` (paragraphs split at "\n") centred on `area` and returns once the box is
// closed; at once when it cannot be made.
void show_error_box(Display* display, const ScreenRect& area, const std::string& text);

}  // namespace corvane::launcher
