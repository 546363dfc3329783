#pragma once
// What the X server really shows of a window, read back with XGetImage: a
// frame the page made but the compositor never presented does not count.

#include <X11/Xlib.h>
#include <X11/Xutil.h>

#include <cstdlib>
#include <optional>

namespace test_support {

/// Whether the window's pixels are no longer one flat colour (its
/// background, or black before the web view's first frame): the page is
/// drawn. False for a window that is not viewable.
inline bool x_window_shows_page(Display* dpy, Window win) {
  XWindowAttributes a;
  if (XGetWindowAttributes(dpy, win, &a) == 0 || a.map_state != IsViewable || a.width < 2 || a.height < 2) {
    return false;
  }
  XImage* img = XGetImage(dpy, win, 0, 0, static_cast<unsigned>(a.width), static_cast<unsigned>(a.height), AllPlanes,
                          ZPixmap);
  if (img == nullptr) {
    return false;
  }
  // Channel by channel, so the distance does not depend on the visual's byte order.
  const auto distance = [](unsigned long p, unsigned long q) {
    int d = 0;
    for (int shift : {16, 8, 0}) {
      d += std::abs(static_cast<int>((p >> shift) & 0xff) - static_cast<int>((q >> shift) & 0xff));
    }
    return d;
  };
  const unsigned long first = XGetPixel(img, 0, 0);
  bool drawn = false;
  for (int y = 0; y < a.height && !drawn; y += 2) {
    for (int x = 0; x < a.width && !drawn; x += 2) {
      drawn = distance(XGetPixel(img, x, y), first) > 48;
    }
  }
  XDestroyImage(img);
  return drawn;
}

/// The first viewable top-level window of at least 100 x 100 pixels on the
/// display (the application's, on a private server).
inline std::optional<Window> x_first_app_window(Display* dpy) {
  Window root_ret = 0;
  Window parent = 0;
  Window* kids = nullptr;
  unsigned n = 0;
  if (XQueryTree(dpy, DefaultRootWindow(dpy), &root_ret, &parent, &kids, &n) == 0) {
    return std::nullopt;
  }
  std::optional<Window> out;
  for (unsigned i = 0; i < n && !out; ++i) {
    XWindowAttributes a;
    if (XGetWindowAttributes(dpy, kids[i], &a) != 0 && a.map_state == IsViewable && a.width >= 100 &&
        a.height >= 100) {
      out = kids[i];
    }
  }
  if (kids != nullptr) {
    XFree(kids);
  }
  return out;
}

}  // namespace test_support
