#include <X11/Xlib.h>
#include <X11/Xutil.h>

#include "platform/gui/testing/xvfb.h"

namespace platform::gui::testing {

std::expected<ColorImage, std::string> capture_root_window(const std::string& display) {
  Display* x = XOpenDisplay(display.c_str());
  if (x == nullptr) return std::unexpected("could not open display " + display);
  const Window root = DefaultRootWindow(x);
  XWindowAttributes attrs{};
  XGetWindowAttributes(x, root, &attrs);
  XImage* image = XGetImage(x, root, 0, 0, static_cast<unsigned>(attrs.width), static_cast<unsigned>(attrs.height),
                            AllPlanes, ZPixmap);
  if (image == nullptr) {
    XCloseDisplay(x);
    return std::unexpected("could not read the root window");
  }
  ColorImage out =
      ColorImage::filled({static_cast<size_t>(attrs.width), static_cast<size_t>(attrs.height)}, Color32::black());
  for (int y = 0; y < attrs.height; ++y) {
    for (int px = 0; px < attrs.width; ++px) {
      const unsigned long v = XGetPixel(image, px, y);
      out.at(static_cast<size_t>(px), static_cast<size_t>(y)) = Color32::from_rgb(
          static_cast<uint8_t>((v & image->red_mask) >> 16), static_cast<uint8_t>((v & image->green_mask) >> 8),
          static_cast<uint8_t>(v & image->blue_mask));
    }
  }
  XDestroyImage(image);
  XCloseDisplay(x);
  return out;
}

}  // namespace platform::gui::testing
