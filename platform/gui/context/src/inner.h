// The context's state behind its lock, shared by the context's source files.
#pragma once

#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <vector>

#include "platform/gui/context/context.h"

namespace platform::gui {

struct Context::Inner {
  std::recursive_mutex mu;
  Memory memory;
  // The areas shown in this pass; at its end the others stop covering what lies below them.
  std::set<LayerId> areas_shown;
  InputState input;
  GraphicLayers layers;
  std::shared_ptr<image::TextureManager> textures = std::make_shared<image::TextureManager>();
  std::vector<std::shared_ptr<Plugin>> plugins;
  TessellationOptions tessellation;

  size_t pass_index = 0;
  uint64_t cumulative_pass_nr = 0;
  uint64_t frame_nr = 0;
  bool discard_requested = false;
  bool in_pass = false;
  std::vector<std::string> discard_reasons;

  PlatformOutput platform_output;
  std::vector<ViewportCommand> viewport_commands;
  float zoom = 1.0f;
  float native_ppp = 1.0f;
  bool accessibility = false;

  // Fonts, created at the first pass; new definitions wait for the next one.
  std::shared_ptr<Fonts> fonts;
  std::optional<FontDefinitions> pending_fonts;
  Style dark_style = Style::dark();
  Style light_style = Style::light();
  ThemePreference theme_preference = ThemePreference::System;
  std::optional<Theme> system_theme;

  // Widgets laid out this pass and in the previous one (hit-testing uses the previous).
  std::vector<WidgetRect> widgets, prev_widgets;
  std::map<Id, size_t> widget_index, prev_widget_index;
  bool hit_computed = false;
  std::optional<Id> hit_click, hit_drag;
  bool focus_direction_none = false;
  bool wants_keyboard_last_pass = false;
  a11y::TreeBuilder tree;

  Style& current_style() { return theme() == Theme::Light ? light_style : dark_style; }
  Theme theme() const {
    if (theme_preference == ThemePreference::Dark) return Theme::Dark;
    if (theme_preference == ThemePreference::Light) return Theme::Light;
    return system_theme.value_or(Theme::Dark);
  }

  // Repaint requests come from any thread, so they have their own lock (never held while calling out).
  std::mutex repaint_mu;
  Duration repaint_delay = kNoRepaint;
  std::function<void(const RequestRepaintInfo&)> repaint_callback;
};

void interaction_begin_pass(Context::Inner& in);
void interaction_end_pass(Context::Inner& in);

}  // namespace platform::gui
