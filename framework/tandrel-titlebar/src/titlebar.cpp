#include "tandrel/titlebar/titlebar.h"

#include <SDL.h>

#include <atomic>
#include <cmath>
#include <mutex>
#include <set>

#include "platform/gui/layout/containers.h"
#include "platform/gui/widgets/widgets.h"

namespace tandrel::titlebar {
namespace {

namespace gui = platform::gui;
namespace vc = gui::viewport_command;

std::atomic<bool> g_enabled = false;

constexpr float kButton = 36;
constexpr float kIcon = 14;
constexpr float kSideMargin = 5;
constexpr float kEdge = 5;
constexpr float kCorner = 10;

struct IconDoc {
  Icon icon;
  std::string_view uri;
  std::string_view svg;
};

constexpr IconDoc kIcons[] = {
    {Icon::Minus, "bytes://tandrel-titlebar-lucide-minus.svg",
     R"svg(<svg xmlns="http://www.w3.org/2000/svg" width="24" height="24" viewBox="0 0 24 24" fill="none" stroke="#ffffff" stroke-width="2" stroke-linecap="round" stroke-linejoin="round" class="lucide lucide-minus"><path d="M5 12h14"/></svg>)svg"},
    {Icon::Square, "bytes://tandrel-titlebar-lucide-square.svg",
     R"svg(<svg xmlns="http://www.w3.org/2000/svg" width="24" height="24" viewBox="0 0 24 24" fill="none" stroke="#ffffff" stroke-width="2" stroke-linecap="round" stroke-linejoin="round" class="lucide lucide-square"><rect width="18" height="18" x="3" y="3" rx="2"/></svg>)svg"},
    {Icon::Copy, "bytes://tandrel-titlebar-lucide-copy.svg",
     R"svg(<svg xmlns="http://www.w3.org/2000/svg" width="24" height="24" viewBox="0 0 24 24" fill="none" stroke="#ffffff" stroke-width="2" stroke-linecap="round" stroke-linejoin="round" class="lucide lucide-copy"><rect width="14" height="14" x="8" y="8" rx="2" ry="2"/><path d="M4 16c-1.1 0-2-.9-2-2V4c0-1.1.9-2 2-2h10c1.1 0 2 .9 2 2"/></svg>)svg"},
    {Icon::X, "bytes://tandrel-titlebar-lucide-x.svg",
     R"svg(<svg xmlns="http://www.w3.org/2000/svg" width="24" height="24" viewBox="0 0 24 24" fill="none" stroke="#ffffff" stroke-width="2" stroke-linecap="round" stroke-linejoin="round" class="lucide lucide-x"><path d="M18 6 6 18"/><path d="m6 6 12 12"/></svg>)svg"},
};

// The drag strips of the frame, by the id of their widget: the hit test looks them up between frames.
struct DragRegions {
  std::uint64_t pass = 0;
  std::set<gui::Id> ids;
};
const gui::Id kDragRegions = gui::Id::make("tandrel-titlebar-drag-regions");
// Set by the hit test when a press on a strip was the second of a double click; the strip's click then
// toggles maximise, since the window system took the first press for a move.
const gui::Id kDoublePress = gui::Id::make("tandrel-titlebar-double-press");

struct WindowState {
  bool maximized = false, fullscreen = false;
};
WindowState window_state(gui::Context& ctx) {
  return ctx.input_mut([](gui::InputState& in) {
    const gui::ViewportInfo& vp = in.raw().viewport();
    return WindowState{vp.maximized.value_or(false), vp.fullscreen.value_or(false)};
  });
}

gui::Rect content_rect(gui::Context& ctx) {
  return gui::round_to_gui(ctx.input_mut([](gui::InputState& in) { return in.content_rect(); }));
}

void caption_button(gui::Ui& ui, CaptionButton kind, bool maximized, const TitleBarStyle& style,
                    const CaptionLabels& labels) {
  gui::Context& ctx = ui.ctx();
  Icon icon = Icon::Minus;
  const std::string* label = &labels.minimize;
  gui::ViewportCommand command = vc::Minimized{true};
  switch (kind) {
    case CaptionButton::Minimize:
      break;
    case CaptionButton::MaximizeRestore:
      icon = maximized ? Icon::Copy : Icon::Square;
      label = maximized ? &labels.restore : &labels.maximize;
      command = vc::Maximized{!maximized};
      break;
    case CaptionButton::Close:
      icon = Icon::X;
      label = &labels.close;
      command = vc::Close{};
      break;
  }
  auto [rect, r] = ui.allocate_exact_size({kButton, kButton}, gui::Sense::click_only());
  const bool close = kind == CaptionButton::Close;
  const bool pressed = r.is_pointer_button_down_on;
  if (r.hovered || pressed) {
    const gui::Color32 fill = close
                                  ? (pressed ? gui::Color32{174, 13, 26, 255} : gui::Color32{232, 17, 35, 255})
                                  : (pressed ? gui::Color32::from_white_alpha(32) : gui::Color32::from_white_alpha(55));
    const gui::WidgetVisuals& look = ui.style().visuals.widgets.hovered;
    ui.painter().rect_filled(rect.expand(look.expansion), look.corner_radius, fill);
  }
  const auto texture = gui::Image::from_uri(std::string(icon_uri(icon))).load_for_size(ctx, {kIcon, kIcon});
  if (texture) {
    const gui::Rect icon_rect = gui::Rect::from_center_size(rect.center(), {kIcon, kIcon});
    ui.painter().image(texture->first, icon_rect, {{0, 0}, {1, 1}}, style.icon_colour);
  }
  r.widget_info([&] { return platform::gui::a11y::WidgetInfo::labeled(gui::a11y::Role::Button, true, *label); });
  gui::on_hover_text(r, *label);
  if (r.clicked) ctx.send_viewport_cmd(std::move(command));
}

WindowHit hit_of(gui::ResizeDirection d) {
  switch (d) {
    case gui::ResizeDirection::North:
      return WindowHit::ResizeTop;
    case gui::ResizeDirection::South:
      return WindowHit::ResizeBottom;
    case gui::ResizeDirection::East:
      return WindowHit::ResizeRight;
    case gui::ResizeDirection::West:
      return WindowHit::ResizeLeft;
    case gui::ResizeDirection::NorthEast:
      return WindowHit::ResizeTopRight;
    case gui::ResizeDirection::NorthWest:
      return WindowHit::ResizeTopLeft;
    case gui::ResizeDirection::SouthEast:
      return WindowHit::ResizeBottomRight;
    case gui::ResizeDirection::SouthWest:
      return WindowHit::ResizeBottomLeft;
  }
  return WindowHit::Normal;
}

SDL_HitTestResult to_sdl(WindowHit hit) {
  switch (hit) {
    case WindowHit::Normal:
      return SDL_HITTEST_NORMAL;
    case WindowHit::Drag:
      return SDL_HITTEST_DRAGGABLE;
    case WindowHit::ResizeTopLeft:
      return SDL_HITTEST_RESIZE_TOPLEFT;
    case WindowHit::ResizeTop:
      return SDL_HITTEST_RESIZE_TOP;
    case WindowHit::ResizeTopRight:
      return SDL_HITTEST_RESIZE_TOPRIGHT;
    case WindowHit::ResizeRight:
      return SDL_HITTEST_RESIZE_RIGHT;
    case WindowHit::ResizeBottomRight:
      return SDL_HITTEST_RESIZE_BOTTOMRIGHT;
    case WindowHit::ResizeBottom:
      return SDL_HITTEST_RESIZE_BOTTOM;
    case WindowHit::ResizeBottomLeft:
      return SDL_HITTEST_RESIZE_BOTTOMLEFT;
    case WindowHit::ResizeLeft:
      return SDL_HITTEST_RESIZE_LEFT;
  }
  return SDL_HITTEST_NORMAL;
}

class SdlHitTest final : public HitTestHandle {
 public:
  SdlHitTest(SDL_Window* window, gui::Context ctx) : window_(window), ctx_(std::move(ctx)) {
    SDL_SetWindowHitTest(window_, &SdlHitTest::callback, this);
  }
  ~SdlHitTest() override { SDL_SetWindowHitTest(window_, nullptr, nullptr); }

 private:
  static SDL_HitTestResult callback(SDL_Window*, const SDL_Point* area, void* data) {
    auto* self = static_cast<SdlHitTest*>(data);
    // Window units are points before the application's zoom.
    const float zoom = self->ctx_.zoom_factor();
    const gui::Pos2 point{float(area->x) / zoom, float(area->y) / zoom};
    WindowHit hit = hit_test(self->ctx_, point);
    if (hit == WindowHit::Drag) {
      const std::uint64_t now = SDL_GetTicks64();
      const bool second =
          self->last_drag_ms_ && now - *self->last_drag_ms_ <= 300 && self->last_drag_at_.distance(point) <= 6;
      self->last_drag_ms_ = now;
      self->last_drag_at_ = point;
      if (second) {
        // Let the press through: the strip sees it as its click and toggles maximise.
        self->last_drag_ms_.reset();
        self->ctx_.insert_temp(kDoublePress, true);
        hit = WindowHit::Normal;
      }
    }
    return to_sdl(hit);
  }

  SDL_Window* window_;
  gui::Context ctx_;
  std::optional<std::uint64_t> last_drag_ms_;
  gui::Pos2 last_drag_at_;
};

}  // namespace

const ButtonLayout& button_layout() {
  static const ButtonLayout layout{{}, {CaptionButton::Minimize, CaptionButton::MaximizeRestore, CaptionButton::Close}};
  return layout;
}

std::string_view icon_uri(Icon icon) {
  for (const IconDoc& d : kIcons) {
    if (d.icon == icon) return d.uri;
  }
  return {};
}

std::optional<std::span<const std::uint8_t>> IconLoader::load(std::string_view uri) {
  for (const IconDoc& d : kIcons) {
    if (d.uri == uri) return std::span(reinterpret_cast<const std::uint8_t*>(d.svg.data()), d.svg.size());
  }
  return std::nullopt;
}

void IconLoader::install(gui::image::ImageLoader& loader) {
  for (const IconDoc& d : kIcons) loader.include_bytes(std::string(d.uri), {d.svg.begin(), d.svg.end()});
}

void set_enabled(bool on) noexcept { g_enabled = on; }
bool enabled() noexcept { return g_enabled; }

bool custom_titlebar_active(gui::Context& ctx) { return g_enabled && !window_state(ctx).fullscreen; }

void caption_buttons(gui::Ui& ui, const TitleBarStyle& style, const CaptionLabels& labels) {
  gui::Context& ctx = ui.ctx();
  if (!custom_titlebar_active(ctx)) return;
  const bool maximized = window_state(ctx).maximized;
  const float y = (style.height - kButton) / 2 + 2;
  const ButtonLayout& layout = button_layout();
  for (const bool right : {false, true}) {
    const std::vector<CaptionButton>& side = right ? layout.right : layout.left;
    if (side.empty()) continue;
    const gui::Area area =
        gui::Area(gui::Id::make(right ? "tandrel-titlebar-right" : "tandrel-titlebar-left"))
            .order(gui::Order::Foreground)
            .anchor(right ? gui::Align2::right_top() : gui::Align2::left_top(), {right ? -kSideMargin : kSideMargin, y})
            .constrain(false);
    area.show(ctx, [&](gui::Ui& inner) {
      inner.spacing_mut().item_spacing = {0, 0};
      inner.horizontal([&](gui::Ui& row) {
        for (CaptionButton b : side) caption_button(row, b, maximized, style, labels);
      });
    });
  }
}

std::optional<gui::ResizeDirection> resize_direction(gui::Pos2 p, gui::Rect content) {
  if (!content.contains(p)) return std::nullopt;
  const float dl = p.x - content.min.x, dr = content.max.x - p.x, dt = p.y - content.min.y, db = content.max.y - p.y;
  enum class Side { None, Low, High };
  auto side = [](float to_low, float to_high, float limit) {
    const bool low = to_low <= limit, high = to_high <= limit;
    return high && !low ? Side::High : low && !high ? Side::Low : Side::None;
  };
  Side h = side(dl, dr, kEdge), v = side(dt, db, kEdge);
  if (v != Side::None) h = side(dl, dr, kCorner);
  if (h != Side::None) v = side(dt, db, kCorner);
  using D = gui::ResizeDirection;
  if (h == Side::None && v == Side::None) return std::nullopt;
  if (h == Side::None) return v == Side::Low ? D::North : D::South;
  if (v == Side::None) return h == Side::High ? D::East : D::West;
  if (h == Side::High) return v == Side::Low ? D::NorthEast : D::SouthEast;
  return v == Side::Low ? D::NorthWest : D::SouthWest;
}

void resize_borders(gui::Ui& ui) {
  gui::Context& ctx = ui.ctx();
  if (window_state(ctx).maximized || !custom_titlebar_active(ctx)) return;
  const auto [pointer, pressed] = ctx.input_mut([](gui::InputState& in) {
    return std::pair{in.pointer().hover_pos, in.pointer().primary_pressed};
  });
  if (!pointer) return;
  const auto direction = resize_direction(*pointer, content_rect(ctx));
  if (!direction) return;
  using D = gui::ResizeDirection;
  gui::CursorIcon cursor = gui::CursorIcon::ResizeNwSe;
  switch (*direction) {
    case D::North:
    case D::South:
      cursor = gui::CursorIcon::ResizeVertical;
      break;
    case D::East:
    case D::West:
      cursor = gui::CursorIcon::ResizeHorizontal;
      break;
    case D::NorthEast:
    case D::SouthWest:
      cursor = gui::CursorIcon::ResizeNeSw;
      break;
    case D::NorthWest:
    case D::SouthEast:
      break;
  }
  ctx.set_cursor_icon(cursor);
  if (pressed) ctx.send_viewport_cmd(vc::BeginResize{*direction});
}

void drag_region(gui::Ui& ui, gui::Rect rect) {
  gui::Context& ctx = ui.ctx();
  if (window_state(ctx).fullscreen || !custom_titlebar_active(ctx)) return;
  const gui::Id id = ui.id().with("tandrel-titlebar-drag");
  const std::uint64_t pass = ctx.cumulative_pass_nr();
  ctx.memory_mut([&](gui::Memory& m) {
    auto& regions = m.data.get_temp_mut_or_default<DragRegions>(kDragRegions);
    if (regions.pass != pass) regions = {pass, {}};
    regions.ids.insert(id);
  });
  const gui::Response r = ui.interact(rect, id, gui::Sense::click_and_drag());
  const bool native_double = r.clicked && ctx.get_temp<bool>(kDoublePress).value_or(false);
  if (r.clicked || r.double_clicked) ctx.remove_temp<bool>(kDoublePress);
  if (r.double_clicked || native_double) {
    ctx.send_viewport_cmd(vc::Maximized{!window_state(ctx).maximized});
  } else if (r.drag_started) {
    ctx.send_viewport_cmd(vc::StartDrag{});
  }
}

std::pair<float, float> caption_insets(gui::Context& ctx) {
  if (!custom_titlebar_active(ctx)) return {0, 0};
  auto width = [](const std::vector<CaptionButton>& side) {
    return side.empty() ? 0.0f : float(side.size()) * kButton + kSideMargin;
  };
  return {width(button_layout().left), width(button_layout().right)};
}

WindowHit hit_test(gui::Context& ctx, gui::Pos2 point) {
  if (!custom_titlebar_active(ctx)) return WindowHit::Normal;
  if (!window_state(ctx).maximized) {
    if (auto d = resize_direction(point, content_rect(ctx))) return hit_of(*d);
  }
  const auto top = ctx.interactive_widget_at(point);
  if (!top) return WindowHit::Normal;
  const auto regions = ctx.get_temp<DragRegions>(kDragRegions);
  return regions && regions->ids.contains(*top) ? WindowHit::Drag : WindowHit::Normal;
}

std::unique_ptr<HitTestHandle> install_hit_test(SDL_Window* window, gui::Context ctx) {
  if (window == nullptr) return nullptr;
  return std::make_unique<SdlHitTest>(window, std::move(ctx));
}

}  // namespace tandrel::titlebar
