#include "platform/gui/context/context.h"

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>

#include "inner.h"

namespace platform::gui {

void PlatformOutput::append(PlatformOutput other) {
  cursor_icon = other.cursor_icon;
  for (auto& c : other.commands) commands.push_back(std::move(c));
  if (other.ime) ime = other.ime;
  ime_allowed = other.ime_allowed;
  num_completed_passes += other.num_completed_passes;
  for (auto& r : other.request_discard_reasons) request_discard_reasons.push_back(std::move(r));
  for (auto& e : other.accessibility_events) accessibility_events.push_back(std::move(e));
  // The tree of the last pass is the frame's.
  accessibility_tree = std::move(other.accessibility_tree);
}

Context::Context() : inner_(std::make_shared<Inner>()) {
  // Texture 0 is the font atlas and every untextured shape samples its white texel at the origin; until
  // the text engine uploads the real atlas a single white texel stands in.
  inner_->textures->alloc_font_atlas(ColorImage::filled({1, 1}, Color32::white()));
}

std::recursive_mutex& Context::mutex() { return inner_->mu; }
Memory& Context::memory_unlocked() { return inner_->memory; }
InputState& Context::input_unlocked() { return inner_->input; }
a11y::TreeBuilder& Context::tree_unlocked() { return inner_->tree; }

std::vector<std::shared_ptr<Plugin>> Context::plugins() {
  std::lock_guard lock(inner_->mu);
  return inner_->plugins;
}

FullOutput Context::run(RawInput raw, const std::function<void(Context&)>& run_ui) {
  for (auto& p : plugins()) p->input_hook(*this, raw);
  {
    std::lock_guard lock(inner_->mu);
    inner_->pass_index = 0;
    ++inner_->frame_nr;
  }
  FullOutput output;
  for (;;) {
    begin_pass(raw);
    // Later passes see the same frame but not its events again: the discarded pass already handled them.
    raw.events.clear();
    raw.dropped_files.clear();
    if (run_ui) run_ui(*this);
    bool rerun = will_discard();
    FullOutput pass_output = end_pass();
    output.platform_output.append(std::move(pass_output.platform_output));
    output.textures_delta.append(std::move(pass_output.textures_delta));
    for (auto& [id, vo] : pass_output.viewport_output) {
      auto& mine = output.viewport_output[id];
      for (auto& c : vo.commands) mine.commands.push_back(std::move(c));
      mine.repaint_delay = std::min(mine.repaint_delay, vo.repaint_delay);
    }
    output.pixels_per_point = pass_output.pixels_per_point;
    if (!rerun) {
      output.shapes = std::move(pass_output.shapes);
      break;
    }
    std::lock_guard lock(inner_->mu);
    ++inner_->pass_index;
  }
  for (auto& p : plugins()) p->output_hook(*this, output);
  // Uploads queued by output hooks are drawn this very frame.
  output.textures_delta.append(inner_->textures->take_delta());
  return output;
}

void Context::begin_pass(RawInput raw) {
  {
    std::lock_guard lock(inner_->mu);
    Inner& in = *inner_;
    ++in.cumulative_pass_nr;
    in.discard_requested = false;
    in.in_pass = true;
    if (auto ppp = raw.viewport().native_pixels_per_point) in.native_ppp = *ppp;
    if (raw.system_theme) in.system_theme = raw.system_theme;
    in.input.begin_pass(std::move(raw), in.native_ppp * in.zoom);
    in.layers.clear();
    const float ppp = in.native_ppp * in.zoom;
    if (!in.fonts || in.pending_fonts) {
      FontDefinitions defs = in.pending_fonts ? std::move(*in.pending_fonts) : FontDefinitions::default_definitions();
      in.pending_fonts.reset();
      in.fonts = std::make_shared<Fonts>(std::move(defs), ppp, in.current_style().visuals.text_rendering);
    }
    in.fonts->begin_pass(ppp, in.current_style().visuals.text_rendering);
    interaction_begin_pass(in);
    in.tree.begin_frame(in.accessibility, Id::make("root"));
  }
  for (auto& p : plugins()) p->on_begin_pass(*this);
}

FullOutput Context::end_pass() {
  for (auto& p : plugins()) p->on_end_pass(*this);
  FullOutput out;
  {
    std::lock_guard lock(inner_->mu);
    Inner& in = *inner_;
    in.in_pass = false;
    out.platform_output = std::exchange(in.platform_output, {});
    out.platform_output.num_completed_passes = 1;
    out.platform_output.request_discard_reasons = std::exchange(in.discard_reasons, {});
    out.pixels_per_point = in.native_ppp * in.zoom;
    interaction_end_pass(in);
    std::erase_if(in.memory.area_rects, [&](const auto& r) { return !in.areas_shown.contains(r.first); });
    in.areas_shown.clear();
    in.tree.set_focus(in.memory.interaction.focused);
    out.platform_output.accessibility_events = in.tree.take_events();
    out.platform_output.accessibility_tree = in.tree.take_tree();
    if (in.fonts) {
      if (auto atlas = in.fonts->take_atlas_delta()) (void)in.textures->set(TextureId::managed(0), std::move(*atlas));
    }
    out.textures_delta = in.textures->take_delta();
    out.shapes = in.layers.drain(in.memory.area_order);
    out.root().commands = std::exchange(in.viewport_commands, {});
  }
  std::lock_guard lock(inner_->repaint_mu);
  out.root().repaint_delay = std::exchange(inner_->repaint_delay, kNoRepaint);
  return out;
}

void Context::request_discard(std::string reason) {
  std::lock_guard lock(inner_->mu);
  inner_->discard_reasons.push_back(std::move(reason));
  inner_->discard_requested = true;
}

bool Context::will_discard() const {
  std::lock_guard lock(inner_->mu);
  return inner_->discard_requested && inner_->pass_index + 1 < kMaxPasses;
}

size_t Context::current_pass_index() const {
  std::lock_guard lock(inner_->mu);
  return inner_->pass_index;
}

uint64_t Context::cumulative_pass_nr() const {
  std::lock_guard lock(inner_->mu);
  return inner_->cumulative_pass_nr;
}

uint64_t Context::frame_nr() const {
  std::lock_guard lock(inner_->mu);
  return inner_->frame_nr;
}

void Context::request_repaint_after(Duration delay) {
  delay = std::max(delay, Duration(0));
  std::function<void(const RequestRepaintInfo&)> cb;
  {
    std::lock_guard lock(inner_->repaint_mu);
    inner_->repaint_delay = std::min(inner_->repaint_delay, delay);
    cb = inner_->repaint_callback;
  }
  if (cb) {
    uint64_t pass_nr;
    {
      // Not under repaint_mu: the callback may request more.
      std::lock_guard lock(inner_->mu);
      pass_nr = inner_->cumulative_pass_nr;
    }
    cb({root_viewport_id(), delay, pass_nr});
  }
}

void Context::set_request_repaint_callback(std::function<void(const RequestRepaintInfo&)> callback) {
  std::lock_guard lock(inner_->repaint_mu);
  inner_->repaint_callback = std::move(callback);
}

bool Context::has_requested_repaint() const {
  std::lock_guard lock(inner_->repaint_mu);
  return inner_->repaint_delay < kNoRepaint;
}

bool Context::consume_key(Modifiers modifiers, Key key) {
  return input_mut([&](InputState& i) { return i.consume_key(modifiers, key); });
}

bool Context::add_plugin(std::shared_ptr<Plugin> plugin) {
  {
    std::lock_guard lock(inner_->mu);
    for (const auto& p : inner_->plugins) {
      if (p->debug_name() == plugin->debug_name()) return false;
    }
    inner_->plugins.push_back(plugin);
  }
  plugin->setup(*this);
  return true;
}

Painter Context::layer_painter(LayerId layer) {
  std::lock_guard lock(inner_->mu);
  auto& order = inner_->memory.area_order;
  if (layer.order != Order::Background && std::find(order.begin(), order.end(), layer) == order.end()) {
    order.push_back(layer);
  }
  return Painter(inner_->layers, layer, inner_->input.screen_rect());
}

void Context::move_to_top(LayerId layer) {
  std::lock_guard lock(inner_->mu);
  auto& order = inner_->memory.area_order;
  std::erase(order, layer);
  order.push_back(layer);
}

void Context::set_area_rect(LayerId layer, Rect rect) {
  std::lock_guard lock(inner_->mu);
  inner_->memory.area_rects[layer] = rect;
  inner_->areas_shown.insert(layer);
}

std::optional<LayerId> Context::layer_id_at(Pos2 pos) {
  std::lock_guard lock(inner_->mu);
  const auto& order = inner_->memory.area_order;
  const auto& rects = inner_->memory.area_rects;
  for (auto o = std::rbegin(kAllOrders); o != std::rend(kAllOrders); ++o) {
    for (auto it = order.rbegin(); it != order.rend(); ++it) {
      if (it->order != *o) continue;
      auto r = rects.find(*it);
      if (r != rects.end() && r->second.contains(pos)) return *it;
    }
  }
  return std::nullopt;
}

std::optional<Id> Context::interactive_widget_at(Pos2 pos) {
  const std::optional<LayerId> top = layer_id_at(pos);
  std::lock_guard lock(inner_->mu);
  const std::vector<WidgetRect>& widgets = inner_->in_pass ? inner_->prev_widgets : inner_->widgets;
  std::optional<Id> hit;
  std::optional<Order> best;
  for (const WidgetRect& w : widgets) {
    if (!w.sense.interactive() || !w.interact_rect.contains(pos)) continue;
    if (top && w.layer != *top) continue;
    if (!top && best && w.layer.order < *best) continue;
    best = w.layer.order;
    hit = w.id;
  }
  return hit;
}

std::vector<LayerId> Context::area_order() {
  std::lock_guard lock(inner_->mu);
  return inner_->memory.area_order;
}

void Context::send_viewport_cmd(ViewportCommand cmd) {
  std::lock_guard lock(inner_->mu);
  inner_->viewport_commands.push_back(std::move(cmd));
}

void Context::set_cursor_icon(CursorIcon icon) {
  std::lock_guard lock(inner_->mu);
  inner_->platform_output.cursor_icon = icon;
}

void Context::copy_text(std::string text) {
  std::lock_guard lock(inner_->mu);
  inner_->platform_output.commands.push_back(output_command::CopyText{std::move(text)});
}

void Context::open_url(std::string url, bool new_tab) {
  std::lock_guard lock(inner_->mu);
  inner_->platform_output.commands.push_back(output_command::OpenUrl{std::move(url), new_tab});
}

void Context::set_ime_output(ImeOutput ime) {
  std::lock_guard lock(inner_->mu);
  inner_->platform_output.ime = ime;
  inner_->platform_output.ime_allowed = true;
}

float Context::pixels_per_point() {
  std::lock_guard lock(inner_->mu);
  return inner_->native_ppp * inner_->zoom;
}

void Context::set_zoom_factor(float zoom) {
  std::lock_guard lock(inner_->mu);
  inner_->zoom = std::clamp(zoom, 0.2f, 5.0f);
}

float Context::zoom_factor() {
  std::lock_guard lock(inner_->mu);
  return inner_->zoom;
}

Rect Context::screen_rect() {
  std::lock_guard lock(inner_->mu);
  return inner_->input.screen_rect();
}

std::shared_ptr<image::TextureManager> Context::tex_manager() { return inner_->textures; }

std::vector<ClippedPrimitive> Context::tessellate(std::vector<ClippedShape> shapes, float ppp) {
  TessellationOptions options;
  {
    std::lock_guard lock(inner_->mu);
    options = inner_->tessellation;
    if (inner_->fonts) {
      auto size = inner_->fonts->atlas_size();
      if (size[1] > 0) options.font_tex_size = {float(size[0]), float(size[1])};
    }
  }
  return tessellate_shapes(ppp, options, std::move(shapes));
}

void Context::set_tessellation_options(TessellationOptions options) {
  std::lock_guard lock(inner_->mu);
  inner_->tessellation = options;
}

void Context::set_accessibility_enabled(bool enabled) {
  std::lock_guard lock(inner_->mu);
  inner_->accessibility = enabled;
}

bool Context::accessibility_enabled() {
  std::lock_guard lock(inner_->mu);
  return inner_->accessibility;
}

void Context::set_fonts(FontDefinitions definitions) {
  std::lock_guard lock(inner_->mu);
  inner_->pending_fonts = std::move(definitions);
}

std::shared_ptr<Fonts> Context::fonts() {
  std::lock_guard lock(inner_->mu);
  if (!inner_->fonts) {
    std::fputs("No fonts available until first call to Context::run()\n", stderr);
    std::abort();
  }
  return inner_->fonts;
}

bool Context::has_fonts() {
  std::lock_guard lock(inner_->mu);
  return inner_->fonts != nullptr;
}

Style Context::style() {
  std::lock_guard lock(inner_->mu);
  return inner_->current_style();
}

void Context::set_style(Style style) {
  std::lock_guard lock(inner_->mu);
  inner_->current_style() = std::move(style);
}

void Context::set_style_of(Theme theme, Style style) {
  std::lock_guard lock(inner_->mu);
  (theme == Theme::Light ? inner_->light_style : inner_->dark_style) = std::move(style);
}

Style Context::style_of(Theme theme) {
  std::lock_guard lock(inner_->mu);
  return theme == Theme::Light ? inner_->light_style : inner_->dark_style;
}

void Context::set_theme_preference(ThemePreference preference) {
  std::lock_guard lock(inner_->mu);
  inner_->theme_preference = preference;
}

ThemePreference Context::theme_preference() {
  std::lock_guard lock(inner_->mu);
  return inner_->theme_preference;
}

Theme Context::theme() {
  std::lock_guard lock(inner_->mu);
  return inner_->theme();
}

}  // namespace platform::gui
