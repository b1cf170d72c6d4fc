/*
 * Shows a blocking error dialog on X11. The text is split into lines and the widest is measured
 * with cairo, the box is sized to fit (at least 320 px wide) and centred in `area`, and the mark,
 * text and OK button are painted once into an image surface. Each final Expose copies that surface
 * to the window. The event loop runs until Return, keypad Enter, Escape, a Button1 press and
 * release both on OK, or a delete request; then the surface and window are freed and the display
 * synced.
 */
#include "launcher/error_box.h"

#include <X11/Xutil.h>
#include <X11/keysym.h>
#include <cairo.h>

#include <algorithm>
#include <cmath>
#include <vector>

#include "launcher/x_window.h"

namespace corvane::launcher {

namespace {

constexpr double kFontSize = 13.0;
constexpr double kLineHeight = 18.0;

// Splits at every '\n', so an empty text gives one empty line and a trailing newline a final empty
// line: "a\nb\n" gives "a", "b", "".
std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  std::size_t from = 0;
  while (true) {
    const std::size_t end = text.find('\n', from);
    lines.push_back(text.substr(from, end == std::string::npos ? std::string::npos : end - from));
    if (end == std::string::npos) return lines;
    from = end + 1;
  }
}

void set_font(cairo_t* cr) {
  cairo_select_font_face(cr, "sans-serif", CAIRO_FONT_SLANT_NORMAL, CAIRO_FONT_WEIGHT_NORMAL);
  cairo_set_font_size(cr, kFontSize);
}

// The 1x1 surface only gives a context that carries the font; the widest x_advance is the width of
// the text area.
double text_width(const std::vector<std::string>& lines) {
  cairo_surface_t* probe = cairo_image_surface_create(CAIRO_FORMAT_RGB24, 1, 1);
  cairo_t* cr = cairo_create(probe);
  set_font(cr);
  double widest = 0;
  for (const std::string& line : lines) {
    cairo_text_extents_t extents{};
    cairo_text_extents(cr, line.c_str(), &extents);
    widest = std::max(widest, extents.x_advance);
  }
  cairo_destroy(cr);
  cairo_surface_destroy(probe);
  return widest;
}

struct Button {
  int x, y;
  // Half-open bounds: with x = 100 and a button width of 80, pixels 100 through 179 are inside.
  bool contains(int px, int py) const {
    return px >= x && py >= y && px < x + kErrorButtonWidth && py < y + kErrorButtonHeight;
  }
};

void paint_box(cairo_surface_t* surface, const std::vector<std::string>& lines,
               const Button& button) {
  cairo_t* cr = cairo_create(surface);
  cairo_set_source_rgb(cr, 0.96, 0.96, 0.96);
  cairo_paint(cr);
  // An error mark beside the text.
  cairo_set_source_rgb(cr, 0.78, 0.16, 0.14);
  // The mark is a 28 px circle inside the top-left margin; the text's left edge (text_x here,
  // text_left below) leaves that width plus one more margin, and the two must agree.
  cairo_arc(cr, kErrorBoxMargin + 14, kErrorBoxMargin + 14, 14, 0, 2 * M_PI);
  cairo_fill(cr);
  cairo_set_source_rgb(cr, 1, 1, 1);
  cairo_set_line_width(cr, 3);
  cairo_move_to(cr, kErrorBoxMargin + 8, kErrorBoxMargin + 8);
  cairo_line_to(cr, kErrorBoxMargin + 20, kErrorBoxMargin + 20);
  cairo_move_to(cr, kErrorBoxMargin + 20, kErrorBoxMargin + 8);
  cairo_line_to(cr, kErrorBoxMargin + 8, kErrorBoxMargin + 20);
  cairo_stroke(cr);

  set_font(cr);
  cairo_set_source_rgb(cr, 0.1, 0.1, 0.1);
  const double text_x = kErrorBoxMargin + 28 + kErrorBoxMargin;
  // The first baseline is one font size below the top margin, and each later line is 18 px lower.
  double y = kErrorBoxMargin + kFontSize;
  for (const std::string& line : lines) {
    cairo_move_to(cr, text_x, y);
    cairo_show_text(cr, line.c_str());
    y += kLineHeight;
  }

  // The half-pixel offset puts the 1 px stroke on pixel centres.
  cairo_rectangle(cr, button.x + 0.5, button.y + 0.5, kErrorButtonWidth - 1,
                  kErrorButtonHeight - 1);
  cairo_set_source_rgb(cr, 0.9, 0.9, 0.9);
  cairo_fill_preserve(cr);
  cairo_set_source_rgb(cr, 0.2, 0.4, 0.75);
  cairo_set_line_width(cr, 1);
  cairo_stroke(cr);
  cairo_text_extents_t ok{};
  cairo_text_extents(cr, "OK", &ok);
  cairo_set_source_rgb(cr, 0.1, 0.1, 0.1);
  // The label is centred horizontally by its advance, and its baseline sits near the middle of the
  // button's height.
  cairo_move_to(cr, button.x + (kErrorButtonWidth - ok.x_advance) / 2,
                button.y + (kErrorButtonHeight + kFontSize) / 2 - 2);
  cairo_show_text(cr, "OK");
  cairo_destroy(cr);
  cairo_surface_flush(surface);
}

bool closes(const XKeyEvent& key) {
  // XLookupKeysym takes a non-const event, hence the copy; index 0 is the unshifted keysym.
  XKeyEvent copy = key;
  const KeySym sym = XLookupKeysym(&copy, 0);
  return sym == XK_Return || sym == XK_KP_Enter || sym == XK_Escape;
}

}  // namespace

std::string start_failure_text(int code) {
  return failed_start_text<char>(static_cast<unsigned long>(code));
}

void show_error_box(Display* display, const ScreenRect& area, const std::string& text) {
  const std::vector<std::string> lines = lines_of(text);
  const int text_left = kErrorBoxMargin + 28 + kErrorBoxMargin;
  // A widest line of 250.2 px is rounded up to 251, so the width is text_left + 251 + margin,
  // unless that is below 320.
  const int width =
      std::max(320, text_left + static_cast<int>(std::ceil(text_width(lines))) + kErrorBoxMargin);
  // Three lines take 3 × 18 = 54 px, plus three margins and the button's height.
  const int height = kErrorBoxMargin +
                     static_cast<int>(static_cast<double>(lines.size()) * kLineHeight) +
                     kErrorBoxMargin + kErrorButtonHeight + kErrorBoxMargin;
  // When the box is larger than the area, the offsets go negative and the box overhangs the area's
  // top-left.
  const ScreenRect rect{area.x + (area.width - width) / 2, area.y + (area.height - height) / 2,
                        width, height};
  const Button button{width - kErrorBoxMargin - kErrorButtonWidth,
                      height - kErrorBoxMargin - kErrorButtonHeight};

  TopLevel box = create_top_level(
      display, rect, ExposureMask | KeyPressMask | ButtonPressMask | ButtonReleaseMask);
  // A window id of 0 means creation failed: nothing is shown and the call returns.
  if (box.window == 0) return;
  describe_top_level(display, box.window, "SorvelErrorBox", kWindowTitle.data(),
                     "_NET_WM_WINDOW_TYPE_DIALOG");
  set_utf8_property(display, box.window, kErrorTextProperty, text);
  XSizeHints size{};
  size.flags = PPosition | PSize | PMinSize | PMaxSize;
  size.x = rect.x;
  size.y = rect.y;
  // Equal size, minimum and maximum keep the dialog from being resized.
  size.width = size.min_width = size.max_width = width;
  size.height = size.min_height = size.max_height = height;
  XSetWMNormalHints(display, box.window, &size);
  XWMHints hints{};
  hints.flags = InputHint;
  hints.input = True;
  XSetWMHints(display, box.window, &hints);

  cairo_surface_t* surface = cairo_image_surface_create(CAIRO_FORMAT_RGB24, width, height);
  // Without a usable surface the window still maps and still closes as usual, but is never
  // painted.
  const bool drawable = cairo_surface_status(surface) == CAIRO_STATUS_SUCCESS;
  if (drawable) paint_box(surface, lines, button);
  XMapRaised(display, box.window);

  bool pressed_on_button = false;
  bool open = true;
  while (open) {
    XEvent event;
    XNextEvent(display, &event);
    // XNextEvent has already removed events for other windows, so they are dropped here.
    if (event.xany.window != box.window) continue;
    switch (event.type) {
      case Expose:
        // Only the last Expose of a series repaints, copying the whole surface once.
        if (drawable && event.xexpose.count == 0) put_surface(display, box, surface);
        break;
      case KeyPress:
        if (closes(event.xkey)) open = false;
        break;
      case ButtonPress:
        // A click counts only when Button1 is both pressed and released on OK; any release clears
        // the press.
        pressed_on_button =
            event.xbutton.button == Button1 && button.contains(event.xbutton.x, event.xbutton.y);
        break;
      case ButtonRelease:
        if (pressed_on_button && event.xbutton.button == Button1 &&
            button.contains(event.xbutton.x, event.xbutton.y)) {
          open = false;
        }
        pressed_on_button = false;
        break;
      default:
        if (is_delete_request(display, event, box.window)) open = false;
        break;
    }
  }
  cairo_surface_destroy(surface);
  destroy_top_level(display, box);
  XSync(display, False);
}

}  // namespace corvane::launcher
