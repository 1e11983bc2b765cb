#include "platform/gui/testing/gl_window.h"

#include <SDL.h>
#include <SDL_opengl.h>

#include <cstdlib>

namespace platform::gui::testing {

std::expected<std::unique_ptr<GlWindow>, std::string> GlWindow::open(GlFlavour flavour, int width, int height) {
  if (flavour == GlFlavour::Gl21Compat) {
    setenv("MESA_GL_VERSION_OVERRIDE", "2.1", 1);
    setenv("MESA_GLSL_VERSION_OVERRIDE", "120", 1);
  } else {
    unsetenv("MESA_GL_VERSION_OVERRIDE");
    unsetenv("MESA_GLSL_VERSION_OVERRIDE");
  }
  if (SDL_InitSubSystem(SDL_INIT_VIDEO) != 0) return std::unexpected(std::string("SDL video: ") + SDL_GetError());
  SDL_GL_ResetAttributes();
  if (flavour == GlFlavour::Gl21Compat) {
    SDL_GL_SetAttribute(SDL_GL_CONTEXT_MAJOR_VERSION, 2);
    SDL_GL_SetAttribute(SDL_GL_CONTEXT_MINOR_VERSION, 1);
  } else {
    SDL_GL_SetAttribute(SDL_GL_CONTEXT_MAJOR_VERSION, 3);
    SDL_GL_SetAttribute(SDL_GL_CONTEXT_MINOR_VERSION, 2);
    SDL_GL_SetAttribute(SDL_GL_CONTEXT_PROFILE_MASK, SDL_GL_CONTEXT_PROFILE_CORE);
  }
  SDL_GL_SetAttribute(SDL_GL_DOUBLEBUFFER, 1);
  SDL_GL_SetAttribute(SDL_GL_ALPHA_SIZE, 8);
  SDL_Window* w = SDL_CreateWindow("test", 0, 0, width, height, SDL_WINDOW_OPENGL | SDL_WINDOW_HIDDEN);
  if (w == nullptr) return std::unexpected(std::string("SDL window: ") + SDL_GetError());
  SDL_GLContext ctx = SDL_GL_CreateContext(w);
  if (ctx == nullptr) {
    SDL_DestroyWindow(w);
    return std::unexpected(std::string("GL context: ") + SDL_GetError());
  }
  SDL_GL_MakeCurrent(w, ctx);
  SDL_GL_SetSwapInterval(0);
  return std::unique_ptr<GlWindow>(new GlWindow(w, ctx));
}

GlWindow::~GlWindow() {
  SDL_GL_DeleteContext(context_);
  SDL_DestroyWindow(window_);
  SDL_QuitSubSystem(SDL_INIT_VIDEO);
}

void GlWindow::swap() { SDL_GL_SwapWindow(window_); }

std::string GlWindow::version() const {
  const auto* v = reinterpret_cast<const char*>(glGetString(GL_VERSION));
  return v ? v : "";
}

}  // namespace platform::gui::testing
