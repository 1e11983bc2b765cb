#include "platform/gui/shell/shell.h"

#include <SDL.h>

#include <atomic>
#include <chrono>
#include <map>
#include <mutex>

#include "platform/gui/gl/gl_painter.h"
#include "platform/gui/input/sdl_input.h"

namespace platform::gui::shell {
namespace {

using Clock = std::chrono::steady_clock;

// The part of the shell that other threads reach through the context's repaint callback. It outlives the
// shell (the callback holds it), so a wake that races with the window going away finds the line closed
// instead of a destroyed shell or a stopped event queue.
struct WakeLine {
  std::mutex mu;
  bool open = true;
  uint32_t event_type = 0;
  std::optional<Clock::time_point> deadline, pending_deadline;

  void request(Clock::time_point due) {
    std::lock_guard lock(mu);
    if (!pending_deadline || due < *pending_deadline) pending_deadline = due;
    push_locked();
  }
  void wake() {
    std::lock_guard lock(mu);
    push_locked();
  }
  void close() {
    std::lock_guard lock(mu);
    open = false;
  }

 private:
  void push_locked() {
    if (!open) return;
    SDL_Event e{};
    e.type = event_type;
    SDL_PushEvent(&e);
  }
};

SDL_SystemCursor sdl_cursor(CursorIcon icon) {
  switch (icon) {
    case CursorIcon::PointingHand:
      return SDL_SYSTEM_CURSOR_HAND;
    case CursorIcon::Text:
      return SDL_SYSTEM_CURSOR_IBEAM;
    case CursorIcon::ResizeHorizontal:
      return SDL_SYSTEM_CURSOR_SIZEWE;
    case CursorIcon::ResizeVertical:
      return SDL_SYSTEM_CURSOR_SIZENS;
    case CursorIcon::ResizeNeSw:
      return SDL_SYSTEM_CURSOR_SIZENESW;
    case CursorIcon::ResizeNwSe:
      return SDL_SYSTEM_CURSOR_SIZENWSE;
    case CursorIcon::Grab:
    case CursorIcon::Grabbing:
      return SDL_SYSTEM_CURSOR_SIZEALL;
    case CursorIcon::NotAllowed:
      return SDL_SYSTEM_CURSOR_NO;
    case CursorIcon::Wait:
      return SDL_SYSTEM_CURSOR_WAIT;
    case CursorIcon::Default:
      break;
  }
  return SDL_SYSTEM_CURSOR_ARROW;
}

class SdlShell final : public Shell {
 public:
  SdlShell(SDL_Window* window, SDL_GLContext gl, std::unique_ptr<gl::GlPainter> painter, NativeOptions options)
      : window_(window),
        gl_(gl),
        painter_(std::move(painter)),
        options_(std::move(options)),
        clipboard_(make_sdl_clipboard()),
        input_(*clipboard_),
        line_(std::make_shared<WakeLine>()),
        start_(Clock::now()) {
    line_->event_type = SDL_RegisterEvents(1);
    // Repaint requests (from any thread) move the deadline and nudge the loop awake.
    ctx_.set_request_repaint_callback([line = line_](const RequestRepaintInfo& info) {
      line->request(Clock::now() + std::chrono::duration_cast<Clock::duration>(info.delay));
    });
  }

  ~SdlShell() override {
    line_->close();
    ctx_.set_request_repaint_callback({});
    painter_.reset();
    for (auto& [icon, c] : cursors_) SDL_FreeCursor(c);
    SDL_GL_DeleteContext(gl_);
    SDL_DestroyWindow(window_);
    SDL_QuitSubSystem(SDL_INIT_VIDEO);
  }

  Context& context() override { return ctx_; }
  const char* shader_version() const override { return painter_->shader_version_directive(); }
  ShellStats stats() const override { return {frames_.load(), wakeups_.load(), waits_.load()}; }
  SDL_Window* sdl_window() const override { return window_; }

  void wake() override { line_->wake(); }

  void run(App& app) override {
    bool need_frame = true;  // the first frame paints the window
    while (!closed_) {
      if (!need_frame) {
        SDL_Event e;
        if (wait_for_event(e)) need_frame |= handle(e);
      }
      SDL_Event e;
      while (SDL_PollEvent(&e)) need_frame |= handle(e);
      if (deadline_passed()) need_frame = true;
      // The app sees the request in one more frame (it may keep state for the close), then decides.
      const bool close_requested = input_.take_close_request();
      if ((need_frame || close_requested) && !closed_) {
        frame(app);
        need_frame = false;
      }
      if (close_requested && app.on_close_requested(ctx_)) break;
    }
  }

 private:
  std::optional<Clock::time_point> next_deadline() {
    std::lock_guard lock(line_->mu);
    std::optional<Clock::time_point> d = line_->deadline;
    if (line_->pending_deadline && (!d || *line_->pending_deadline < *d)) d = line_->pending_deadline;
    return d;
  }

  bool deadline_passed() {
    auto d = next_deadline();
    if (!d || Clock::now() < *d) return false;
    std::lock_guard lock(line_->mu);
    line_->deadline.reset();
    line_->pending_deadline.reset();
    return true;
  }

  // Sleeps until an event arrives or the repaint deadline is due. The time-out is rounded up, so the loop
  // never spins through the last fraction of a millisecond.
  bool wait_for_event(SDL_Event& e) {
    auto d = next_deadline();
    ++waits_;
    if (!d) return SDL_WaitEvent(&e) == 1;
    auto left = std::chrono::ceil<std::chrono::milliseconds>(*d - Clock::now()).count();
    if (left <= 0) return false;
    return SDL_WaitEventTimeout(&e, int(std::min<int64_t>(left, 1 << 30))) == 1;
  }

  // True when the event calls for a new frame.
  bool handle(const SDL_Event& e) {
    if (e.type == line_->event_type) {
      ++wakeups_;
      return true;
    }
    if (e.type == SDL_WINDOWEVENT &&
        (e.window.event == SDL_WINDOWEVENT_EXPOSED || e.window.event == SDL_WINDOWEVENT_SIZE_CHANGED)) {
      return true;
    }
    return input_.on_event(e);
  }

  void frame(App& app) {
    int ww = 0, wh = 0, dw = 0, dh = 0;
    SDL_GetWindowSize(window_, &ww, &wh);
    SDL_GL_GetDrawableSize(window_, &dw, &dh);
    float units_to_px = ww > 0 ? float(dw) / float(ww) : 1.0f;
    float native_ppp = units_to_px;
    input_.set_scale(units_to_px, native_ppp);
    input_.set_window_size_points({float(dw) / native_ppp, float(dh) / native_ppp});
    double now = std::chrono::duration<double>(Clock::now() - start_).count();
    RawInput raw = input_.take_raw_input(now);
    describe_window(raw.viewport_mut());
    for (auto& s : pending_screenshots_) raw.events.push_back(std::move(s));
    pending_screenshots_.clear();

    FullOutput out = ctx_.run(std::move(raw), [&](Context& c) {
      app.logic(c);
      app.update(c);
    });
    apply_platform_output(out.platform_output);
    std::vector<uint64_t> screenshots;
    for (const auto& cmd : out.root().commands) apply_command(cmd, screenshots);

    std::array<uint32_t, 2> size{uint32_t(std::max(dw, 1)), uint32_t(std::max(dh, 1))};
    auto prims = ctx_.tessellate(std::move(out.shapes), out.pixels_per_point);
    painter_->clear(size, app.clear_color().value_or(options_.clear_color));
    painter_->paint_and_update_textures(size, out.pixels_per_point, prims, out.textures_delta);
    if (!screenshots.empty()) {
      auto image = std::make_shared<const ColorImage>(painter_->read_screen_rgba(size));
      for (uint64_t user_data : screenshots) {
        pending_screenshots_.push_back(ScreenshotEvent{root_viewport_id(), user_data, image});
      }
    }
    SDL_GL_SwapWindow(window_);
    ++frames_;

    Duration delay = out.root().repaint_delay;
    std::lock_guard lock(line_->mu);
    line_->pending_deadline.reset();
    if (!pending_screenshots_.empty()) delay = Duration(0);  // deliver them with the next input
    if (delay < kNoRepaint) {
      line_->deadline = Clock::now() + std::chrono::duration_cast<Clock::duration>(delay);
    } else {
      line_->deadline.reset();
    }
  }

  // Where the window is and how it is shown, in points, as the window manager reports it now.
  void describe_window(ViewportInfo& vp) {
    int x = 0, y = 0, w = 0, h = 0;
    SDL_GetWindowPosition(window_, &x, &y);
    SDL_GetWindowSize(window_, &w, &h);
    const float zoom = ctx_.zoom_factor();
    vp.inner_rect = Rect::from_min_size({float(x) / zoom, float(y) / zoom}, {float(w) / zoom, float(h) / zoom});
    const uint32_t flags = SDL_GetWindowFlags(window_);
    vp.minimized = (flags & SDL_WINDOW_MINIMIZED) != 0;
    vp.maximized = (flags & SDL_WINDOW_MAXIMIZED) != 0;
    vp.fullscreen = (flags & SDL_WINDOW_FULLSCREEN) != 0;
  }

  void apply_platform_output(const PlatformOutput& po) {
    if (po.cursor_icon != cursor_) {
      cursor_ = po.cursor_icon;
      auto& c = cursors_[cursor_];
      if (c == nullptr) c = SDL_CreateSystemCursor(sdl_cursor(cursor_));
      if (c != nullptr) SDL_SetCursor(c);
    }
    for (const auto& cmd : po.commands) {
      if (const auto* t = std::get_if<output_command::CopyText>(&cmd)) clipboard_->set_text(t->text);
      // URLs go to the desktop's handler, never through a shell command line.
      if (const auto* u = std::get_if<output_command::OpenUrl>(&cmd)) SDL_OpenURL(u->url.c_str());
    }
    if (po.ime) {
      SDL_Rect r{int(po.ime->cursor_rect.min.x), int(po.ime->cursor_rect.min.y), int(po.ime->cursor_rect.width()),
                 int(po.ime->cursor_rect.height())};
      SDL_SetTextInputRect(&r);
    }
  }

  void apply_command(const ViewportCommand& cmd, std::vector<uint64_t>& screenshots) {
    namespace vc = viewport_command;
    if (std::holds_alternative<vc::Close>(cmd)) {
      closed_ = true;
    } else if (const auto* m = std::get_if<vc::Minimized>(&cmd)) {
      m->value ? SDL_MinimizeWindow(window_) : SDL_RestoreWindow(window_);
    } else if (const auto* x = std::get_if<vc::Maximized>(&cmd)) {
      x->value ? SDL_MaximizeWindow(window_) : SDL_RestoreWindow(window_);
    } else if (std::holds_alternative<vc::Focus>(cmd)) {
      SDL_RaiseWindow(window_);
    } else if (const auto* f = std::get_if<vc::Fullscreen>(&cmd)) {
      SDL_SetWindowFullscreen(window_, f->value ? SDL_WINDOW_FULLSCREEN_DESKTOP : 0);
    } else if (const auto* p = std::get_if<vc::OuterPosition>(&cmd)) {
      SDL_SetWindowPosition(window_, int(p->pos.x), int(p->pos.y));
    } else if (const auto* s = std::get_if<vc::InnerSize>(&cmd)) {
      SDL_SetWindowSize(window_, int(s->size.x), int(s->size.y));
    } else if (const auto* t = std::get_if<vc::Title>(&cmd)) {
      SDL_SetWindowTitle(window_, t->title.c_str());
    } else if (const auto* shot = std::get_if<vc::Screenshot>(&cmd)) {
      screenshots.push_back(shot->user_data);
    }
    // StartDrag and BeginResize: SDL2 has no call for them. Without the system frame the window's hit test
    // (SDL_SetWindowHitTest) hands moves and resizes to the window manager at the press instead.
  }

  SDL_Window* window_;
  SDL_GLContext gl_;
  std::unique_ptr<gl::GlPainter> painter_;
  NativeOptions options_;
  std::unique_ptr<Clipboard> clipboard_;
  SdlInput input_;
  std::shared_ptr<WakeLine> line_;
  Clock::time_point start_;
  Context ctx_;
  std::vector<Event> pending_screenshots_;
  std::map<CursorIcon, SDL_Cursor*> cursors_;
  CursorIcon cursor_ = CursorIcon::Default;
  bool closed_ = false;
  std::atomic<uint64_t> frames_ = 0, wakeups_ = 0, waits_ = 0;
};

SDL_GLContext create_context(SDL_Window* w, GlPreference pref) {
  auto try_version = [&](int major, int minor, bool core) -> SDL_GLContext {
    SDL_GL_SetAttribute(SDL_GL_CONTEXT_MAJOR_VERSION, major);
    SDL_GL_SetAttribute(SDL_GL_CONTEXT_MINOR_VERSION, minor);
    SDL_GL_SetAttribute(SDL_GL_CONTEXT_PROFILE_MASK, core ? SDL_GL_CONTEXT_PROFILE_CORE : 0);
    return SDL_GL_CreateContext(w);
  };
  SDL_GLContext ctx = nullptr;
  if (pref != GlPreference::Gl21) ctx = try_version(3, 2, true);
  if (ctx == nullptr && pref != GlPreference::Gl3) ctx = try_version(2, 1, false);
  return ctx;
}

}  // namespace

std::string_view message(ShellError e) {
  switch (e) {
    case ShellError::SdlInit:
      return "cannot initialise SDL video";
    case ShellError::Window:
      return "cannot create the window";
    case ShellError::GlContext:
      return "cannot create a GL context";
    case ShellError::Painter:
      return "cannot set up the GL painter";
  }
  return "unknown shell error";
}

std::expected<std::unique_ptr<Shell>, ShellError> Shell::create(NativeOptions options) {
  SDL_SetHint("SDL_VIDEO_X11_WMCLASS", options.app_id.c_str());
  SDL_SetHint(SDL_HINT_VIDEO_X11_NET_WM_BYPASS_COMPOSITOR, "0");
  if (SDL_InitSubSystem(SDL_INIT_VIDEO) != 0) return std::unexpected(ShellError::SdlInit);
  SDL_GL_SetAttribute(SDL_GL_DOUBLEBUFFER, 1);
  SDL_GL_SetAttribute(SDL_GL_ALPHA_SIZE, options.transparent ? 8 : 0);
  // The painter draws in order and never tests depth or stencil: no such buffers.
  SDL_GL_SetAttribute(SDL_GL_DEPTH_SIZE, 0);
  SDL_GL_SetAttribute(SDL_GL_STENCIL_SIZE, 0);
  uint32_t flags = SDL_WINDOW_OPENGL | SDL_WINDOW_RESIZABLE | SDL_WINDOW_ALLOW_HIGHDPI;
  if (options.hidden) flags |= SDL_WINDOW_HIDDEN;
  if (options.maximized) flags |= SDL_WINDOW_MAXIMIZED;
  if (!options.decorations) flags |= SDL_WINDOW_BORDERLESS;
  int x = options.position ? int(options.position->x) : int(SDL_WINDOWPOS_UNDEFINED);
  int y = options.position ? int(options.position->y) : int(SDL_WINDOWPOS_UNDEFINED);
  SDL_Window* w =
      SDL_CreateWindow(options.title.c_str(), x, y, int(options.inner_size.x), int(options.inner_size.y), flags);
  if (w == nullptr) {
    SDL_QuitSubSystem(SDL_INIT_VIDEO);
    return std::unexpected(ShellError::Window);
  }
  if (options.min_inner_size)
    SDL_SetWindowMinimumSize(w, int(options.min_inner_size->x), int(options.min_inner_size->y));
  if (options.icon && options.icon->width() > 0) {
    std::vector<uint8_t> rgba(options.icon->pixels.size() * 4);
    for (size_t i = 0; i < options.icon->pixels.size(); ++i)
      options.icon->pixels[i].to_srgba_unmultiplied(&rgba[4 * i]);
    SDL_Surface* s =
        SDL_CreateRGBSurfaceWithFormatFrom(rgba.data(), int(options.icon->width()), int(options.icon->height()), 32,
                                           int(options.icon->width() * 4), SDL_PIXELFORMAT_RGBA32);
    if (s != nullptr) {
      SDL_SetWindowIcon(w, s);
      SDL_FreeSurface(s);
    }
  }
  SDL_GLContext gl = create_context(w, options.gl);
  if (gl == nullptr) {
    SDL_DestroyWindow(w);
    SDL_QuitSubSystem(SDL_INIT_VIDEO);
    return std::unexpected(ShellError::GlContext);
  }
  SDL_GL_MakeCurrent(w, gl);
  SDL_GL_SetSwapInterval(options.vsync ? 1 : 0);
  auto painter = gl::GlPainter::create_for_current_context();
  if (!painter) {
    SDL_GL_DeleteContext(gl);
    SDL_DestroyWindow(w);
    SDL_QuitSubSystem(SDL_INIT_VIDEO);
    return std::unexpected(ShellError::Painter);
  }
  (*painter)->set_dithering(options.dithering);
  return std::make_unique<SdlShell>(w, gl, std::move(*painter), std::move(options));
}

}  // namespace platform::gui::shell
