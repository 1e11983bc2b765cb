// Palettes for the widget tests: the framework's dark and light bases with the colours the rows rely on.
#pragma once

#include "tandrel/theme/palette.h"

namespace velmora::ui::testing {

inline tandrel::theme::Palette dark_palette() {
  tandrel::theme::Palette p = tandrel::theme::base_palette(tandrel::theme::PaletteBase::Dark);
  p.panel = {17, 27, 33, 255};
  p.text = {233, 237, 239, 255};
  p.accent = {0, 168, 132, 255};
  p.on_accent = {11, 20, 26, 255};
  p.bubble_in = {32, 44, 51, 255};
  p.bubble_out = {0, 92, 75, 255};
  return p;
}

inline tandrel::theme::Palette light_palette() {
  tandrel::theme::Palette p = tandrel::theme::base_palette(tandrel::theme::PaletteBase::Light);
  p.panel = {255, 255, 255, 255};
  p.text = {17, 27, 33, 255};
  p.bubble_out = {217, 253, 211, 255};
  return p;
}

}  // namespace velmora::ui::testing
