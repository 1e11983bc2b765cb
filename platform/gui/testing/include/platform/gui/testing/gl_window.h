// Test and benchmark helper: a hidden SDL window with a GL context of the requested flavour, on the
// Xvfb display the caller started.
#pragma once

#include <expected>
#include <memory>
#include <string>

struct SDL_Window;

namespace platform::gui::testing {

enum class GlFlavour { Gl21Compat, Gl32Core };

class GlWindow {
 public:
  // For Gl21Compat, Mesa is told to report GL 2.1 so the old path really runs on a 2.1 context.
  [[nodiscard]] static std::expected<std::unique_ptr<GlWindow>, std::string> open(GlFlavour flavour, int width,
                                                                                  int height);
  ~GlWindow();
  GlWindow(const GlWindow&) = delete;
  GlWindow& operator=(const GlWindow&) = delete;

  void swap();
  SDL_Window* window() const { return window_; }
  // GL_VERSION of the context.
  std::string version() const;

 private:
  GlWindow(SDL_Window* w, void* ctx) : window_(w), context_(ctx) {}
  SDL_Window* window_;
  void* context_;
};

}  // namespace platform::gui::testing
