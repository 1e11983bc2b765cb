#include "velmora/ui/derived_colors.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <limits>

#include "velmora/ui/colors.h"

namespace velmora::ui {
namespace {

using platform::gui::Color32;

std::atomic<bool> g_backdrop_active{false};

struct HueTheme {
  float chroma, offset;
};

Color32 hue_colour(float hue, HueTheme t) {
  const float h = hue / 60.0f;
  const float x = t.chroma * (1.0f - std::fabs(std::fmod(h, 2.0f) - 1.0f));
  // A saturating conversion: negative and NaN give 0, anything past the range the last row.
  std::uint32_t sector = 0;
  if (h >= 4294967296.0f) {
    sector = std::numeric_limits<std::uint32_t>::max();
  } else if (h >= 0) {
    sector = static_cast<std::uint32_t>(std::floor(h));
  }
  const float c = t.chroma;
  float r = 0, g = 0, b = 0;
  switch (std::min<std::uint32_t>(sector, 5)) {
    case 0:
      r = c, g = x;
      break;
    case 1:
      r = x, g = c;
      break;
    case 2:
      g = c, b = x;
      break;
    case 3:
      g = x, b = c;
      break;
    case 4:
      r = x, b = c;
      break;
    default:
      r = c, b = x;
      break;
  }
  auto channel = [&](float v) { return round_channel((v + t.offset) * 255.0f); };
  return {channel(r), channel(g), channel(b), 255};
}

// Blends c towards t in steps of 0.05 until it contrasts with bg by `ratio`, or t is reached.
Color32 raise_until_readable(Color32 c, Color32 t, Color32 bg, float ratio) {
  float f = 0;
  Color32 v = lerp_color(c, t, 0);
  while (contrast_ratio(v, bg) < ratio) {
    f = std::min(f + 0.05f, 1.0f);
    v = lerp_color(c, t, f);
    if (f >= 1.0f) break;
  }
  return v;
}

}  // namespace

void set_backdrop_active(bool active) noexcept { g_backdrop_active.store(active, std::memory_order_relaxed); }
bool backdrop_active() noexcept { return g_backdrop_active.load(std::memory_order_relaxed); }

Color32 unmultiply(Color32 c) {
  if (c.a == 0 || c.a == 255) return c;
  auto u = [a = float(c.a)](std::uint8_t v) { return round_channel(float(v) * 255.0f / a); };
  return {u(c.r), u(c.g), u(c.b), c.a};
}

Color32 with_straight_alpha(Color32 rgb, std::uint8_t a) {
  if (a == 0) return Color32::transparent();
  if (a == 255) return {rgb.r, rgb.g, rgb.b, 255};
  auto m = [a](std::uint8_t v) {
    const std::uint32_t t = std::uint32_t(v) * a + 128;
    return static_cast<std::uint8_t>((t + (t >> 8)) >> 8);
  };
  return {m(rgb.r), m(rgb.g), m(rgb.b), a};
}

Color32 faded_tint(const Palette& p) {
  if (p.shadow.a == 0) return Color32::transparent();
  const std::uint8_t m = std::min<std::uint8_t>(p.shadow.a, 50);
  // Going through alpha m once adds that alpha's rounding to the hue.
  const Color32 rgb = unmultiply(with_straight_alpha(unmultiply(p.shadow), m));
  return with_straight_alpha(rgb, round_channel(float(m) * 1.04f));
}

Color32 panel_shade(const Palette& p) {
  Color32 c = p.panel;
  if (p.glass && backdrop_active()) {
    auto s = [](std::uint8_t v) { return round_channel(float(v) * 0.35f); };
    c = {s(c.r), s(c.g), s(c.b), s(c.a)};
  }
  const float k = p.dark ? 0.22f : 0.05f;
  auto shade = [k](std::uint8_t v) { return round_channel(float(v) * (1.0f - k)); };
  return {shade(c.r), shade(c.g), shade(c.b), round_channel(float(c.a) + (255.0f - float(c.a)) * k)};
}

Color32 text_tint(const Palette& p, float opacity) {
  return with_straight_alpha(unmultiply(p.text), round_channel(opacity * 255.0f));
}

Color32 avatar_hue_colour(const Palette& p, float hue) {
  return hue_colour(hue, p.dark ? HueTheme{0.3192f, 0.2604f} : HueTheme{0.342f, 0.449f});
}

Color32 sender_hue_colour(const Palette& p, float hue) {
  return hue_colour(hue, p.dark ? HueTheme{0.384f, 0.488f} : HueTheme{0.494f, 0.133f});
}

Palette bubble_palette(const Palette& p, bool outgoing) {
  Palette out = p;
  const Color32 bg = outgoing ? p.bubble_out : p.bubble_in;
  const Color32 white = Color32::white();
  if (outgoing && p.glass && !p.dark) {
    auto pale = [](std::uint8_t v) { return round_channel(float(v) * 0.2f + 204.0f); };
    const Color32 light{pale(bg.r), pale(bg.g), pale(bg.b), pale(bg.a)};
    out.secondary = out.dim = raise_until_readable(light, white, bg, 4.5f);
    auto dark = [](std::uint8_t v) { return round_channel(float(v) * 0.45f); };
    out.window = {dark(bg.r), dark(bg.g), dark(bg.b), round_channel(float(bg.a) * 0.45f + 140.25f)};
    out.text = out.accent = out.accent_hover = out.link = out.read = white;
    out.on_accent = bg;
    out.bubble_out = bg;
    out.dark = false;
    out.glass = true;
    return out;
  }
  out.secondary = raise_until_readable(p.secondary, p.text, bg, 4.5f);
  out.dim = raise_until_readable(p.dim, p.text, bg, 4.5f);
  out.read = raise_until_readable(p.read, p.text, bg, 3.0f);
  if (outgoing && p.glass) {
    out.accent = out.accent_hover = out.link = white;
    out.on_accent = bg;
  }
  return out;
}

}  // namespace velmora::ui
