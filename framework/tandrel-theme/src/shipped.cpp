#include <array>

#include "tandrel/theme/presets.h"

namespace tandrel::theme {
namespace {

// The shipped files byte for byte: two-space indentation, "base" then "colors", a final line break.
constexpr std::array<ShippedPalette, 8> kShipped{{
    {"Catppuccin Latte.json",
     R"json({
  "base": "light",
  "colors": {
    "window": "#eff1f5",
    "panel": "#eaecf1",
    "surface": "#e2e4ea",
    "surface_hover": "#dbdee4",
    "surface_active": "#d2d4dc",
    "outline": "#ced1d9",
    "text": "#4c4f69",
    "secondary": "#7d8093",
    "dim": "#9ea0af",
    "accent": "#1e66f5",
    "accent_hover": "#2563e0",
    "on_accent": "#eff1f5",
    "danger": "#d20f39",
    "warning": "#df8e1d"
  }
}
)json"},
    {"Catppuccin.json",
     R"json({
  "base": "dark",
  "colors": {
    "window": "#1e1e2e",
    "panel": "#232434",
    "surface": "#2c2d3e",
    "surface_hover": "#333446",
    "surface_active": "#3e3f52",
    "outline": "#414356",
    "text": "#cdd6f4",
    "secondary": "#999fb9",
    "dim": "#767a91",
    "accent": "#89b4fa",
    "accent_hover": "#93b9f9",
    "on_accent": "#1e1e2e",
    "danger": "#f38ba8",
    "warning": "#f9e2af"
  }
}
)json"},
    {"Nord.json",
     R"json({
  "base": "dark",
  "colors": {
    "window": "#2e3440",
    "panel": "#333945",
    "surface": "#3c424e",
    "surface_hover": "#424854",
    "surface_active": "#4d535e",
    "outline": "#505662",
    "text": "#d8dee9",
    "secondary": "#a5abb6",
    "dim": "#838995",
    "accent": "#81a1c1",
    "accent_hover": "#8eaac7",
    "on_accent": "#2e3440",
    "danger": "#bf616a",
    "warning": "#ebcb8b"
  }
}
)json"},
    {"Ristretto.json",
     R"json({
  "base": "dark",
  "colors": {
    "window": "#2c2525",
    "panel": "#322a2a",
    "surface": "#3b3334",
    "surface_hover": "#423b3b",
    "surface_active": "#4d4546",
    "outline": "#514949",
    "text": "#e6d9db",
    "secondary": "#aea3a4",
    "dim": "#897f80",
    "accent": "#f38d70",
    "accent_hover": "#f19880",
    "on_accent": "#2c2525",
    "danger": "#fd6883",
    "warning": "#f9cc6c"
  }
}
)json"},
    {"Rose Pine Dawn.json",
     R"json({
  "base": "light",
  "colors": {
    "window": "#faf4ed",
    "panel": "#fffaf3",
    "surface": "#f2e9e1",
    "surface_hover": "#dfdad9",
    "surface_active": "#cecacd",
    "outline": "#dfdad9",
    "text": "#575279",
    "secondary": "#797593",
    "dim": "#9893a5",
    "accent": "#907aa9",
    "accent_hover": "#575279",
    "on_accent": "#faf4ed",
    "danger": "#b4637a",
    "warning": "#ea9d34"
  }
}
)json"},
    {"Rose Pine Moon.json",
     R"json({
  "base": "dark",
  "colors": {
    "window": "#232136",
    "panel": "#2a273f",
    "surface": "#393552",
    "surface_hover": "#44415a",
    "surface_active": "#56526e",
    "outline": "#44415a",
    "text": "#e0def4",
    "secondary": "#908caa",
    "dim": "#6e6a86",
    "accent": "#c4a7e7",
    "accent_hover": "#f0cdcb",
    "on_accent": "#232136",
    "danger": "#eb6f92",
    "warning": "#f6c177"
  }
}
)json"},
    {"Rose Pine.json",
     R"json({
  "base": "dark",
  "colors": {
    "window": "#191724",
    "panel": "#1f1d2e",
    "surface": "#26233a",
    "surface_hover": "#403d52",
    "surface_active": "#524f67",
    "outline": "#403d52",
    "text": "#e0def4",
    "secondary": "#908caa",
    "dim": "#6e6a86",
    "accent": "#c4a7e7",
    "accent_hover": "#f0cdcb",
    "on_accent": "#191724",
    "danger": "#eb6f92",
    "warning": "#f6c177"
  }
}
)json"},
    {"Tokyo Night.json",
     R"json({
  "base": "dark",
  "colors": {
    "window": "#1a1b26",
    "panel": "#1e202b",
    "surface": "#252734",
    "surface_hover": "#2b2d3b",
    "surface_active": "#343646",
    "outline": "#373949",
    "text": "#a9b1d6",
    "secondary": "#7e84a1",
    "dim": "#62667e",
    "accent": "#7aa2f7",
    "accent_hover": "#81a4f2",
    "on_accent": "#1a1b26",
    "danger": "#f7768e",
    "warning": "#e0af68"
  }
}
)json"},
}};

}  // namespace

std::span<const ShippedPalette> shipped_palettes() { return kShipped; }

}  // namespace tandrel::theme
