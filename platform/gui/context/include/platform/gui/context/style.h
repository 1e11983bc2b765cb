// Style: how the toolkit draws its own pieces. Text styles map to fonts; spacing sizes widgets; visuals give
// colours and shapes for each interaction state. The context keeps a dark and a light style and uses the one
// its theme preference (or the system theme) selects.
#pragma once

#include <map>
#include <optional>

#include "platform/gui/core/color.h"
#include "platform/gui/core/style_types.h"
#include "platform/gui/core/text_format.h"
#include "platform/gui/text/font_definitions.h"

namespace platform::gui {

enum class TextStyle : uint8_t { Small, Body, Button, Heading, Monospace };
enum class ThemePreference : uint8_t { Dark, Light, System };

struct ScrollStyle {
  bool floating = true;
  float bar_width = 10.0f;
  float handle_min_length = 12.0f;
  float bar_inner_margin = 4.0f;
  float bar_outer_margin = 0.0f;
  float floating_width = 2.0f;  // a floating bar's width while nobody hovers it
  float floating_allocated_width = 0.0f;
  bool foreground_color = true;
  float dormant_background_opacity = 0.0f;
  float active_background_opacity = 0.4f;
  float interact_background_opacity = 0.7f;
  float dormant_handle_opacity = 0.0f;
  float active_handle_opacity = 0.6f;
  float interact_handle_opacity = 1.0f;
};

struct Spacing {
  Vec2 item_spacing{8.0f, 3.0f};
  Margin window_margin = Margin::same(6.0f);
  Margin menu_margin = Margin::same(6.0f);
  Vec2 button_padding{4.0f, 1.0f};
  float indent = 18.0f;
  // Smallest size of an interactive widget; also the height of a horizontal row.
  Vec2 interact_size{40.0f, 18.0f};
  float slider_width = 100.0f;
  float combo_width = 100.0f;
  float text_edit_width = 280.0f;
  float icon_width = 14.0f;
  float icon_width_inner = 8.0f;
  float icon_spacing = 4.0f;
  float tooltip_width = 500.0f;
  float menu_width = 400.0f;
  float combo_height = 320.0f;
  float separator_spacing = 6.0f;
  ScrollStyle scroll;
};

struct WidgetVisuals {
  Color32 bg_fill;
  Color32 weak_bg_fill;
  Stroke bg_stroke;
  CornerRadius corner_radius = CornerRadius::same(2);
  Stroke fg_stroke;
  float expansion = 0.0f;

  Color32 text_color() const { return fg_stroke.color; }
};

struct WidgetsVisuals {
  WidgetVisuals noninteractive, inactive, hovered, active, open;
};

struct Selection {
  Color32 bg_fill;
  Stroke stroke;
};

struct TextCursorStyle {
  Stroke stroke;
  bool blink = true;
  double on_duration = 0.5;
  double off_duration = 0.5;
};

struct Visuals {
  bool dark_mode = true;
  std::optional<Color32> override_text_color;
  Color32 weak_text_color;
  WidgetsVisuals widgets;
  Selection selection;
  Color32 hyperlink_color;
  Color32 faint_bg_color;
  Color32 extreme_bg_color;  // text edits, scroll bar tracks
  Color32 code_bg_color;
  Color32 warn_fg_color;
  Color32 error_fg_color;
  CornerRadius window_corner_radius = CornerRadius::same(6);
  Shadow window_shadow;
  Color32 window_fill;
  Stroke window_stroke;
  CornerRadius menu_corner_radius = CornerRadius::same(6);
  Shadow popup_shadow;
  Color32 panel_fill;
  float resize_corner_size = 12.0f;
  TextCursorStyle text_cursor;
  float clip_rect_margin = 3.0f;
  bool button_frame = true;
  bool striped = false;
  bool slider_trailing_fill = false;
  // Global text-rendering switches; fonts may override them one by one.
  TextRenderOptions text_rendering;

  static Visuals dark();
  static Visuals light();
  // Text colour of non-interactive text.
  Color32 text_color() const { return override_text_color.value_or(widgets.noninteractive.text_color()); }
  Color32 gray_out(Color32 c) const;
};

struct InteractionStyle {
  float resize_grab_radius_side = 5.0f;
  float resize_grab_radius_corner = 10.0f;
  bool show_tooltips_only_when_still = true;
  double tooltip_delay = 0.5;
  double tooltip_grace_time = 0.2;
  bool selectable_labels = true;
  bool multi_widget_text_select = true;
};

struct Style {
  std::optional<TextStyle> override_text_style;
  std::map<TextStyle, FontId> text_styles = default_text_styles();
  Spacing spacing;
  InteractionStyle interaction;
  Visuals visuals = Visuals::dark();
  double animation_time = 1.0 / 12.0;
  // A scroll area that scrolls in one direction only takes wheel motion of either axis for it.
  bool always_scroll_the_only_direction = false;
  bool explanation_tooltips = false;
  bool url_in_tooltip = false;

  static std::map<TextStyle, FontId> default_text_styles();
  static Style dark();
  static Style light();
  FontId font(TextStyle s) const;
};

}  // namespace platform::gui
