// The start-up benchmark's peer: the least a program of this kind does before its first frame. It opens an
// SDL2 window of the program's default size with an OpenGL context as the program's shell asks for (3.2
// core, else 2.1; double-buffered, no depth or stencil), clears it, shows it, says so on standard error and
// then waits to be ended by SIGTERM.
#include <SDL.h>
#include <SDL_opengl.h>

#include <chrono>
#include <cstdio>

int main() {
  const auto started = std::chrono::steady_clock::now();
  if (SDL_InitSubSystem(SDL_INIT_VIDEO) != 0) {
    std::fprintf(stderr, "bare window: %s\n", SDL_GetError());
    return 1;
  }
  SDL_GL_SetAttribute(SDL_GL_DOUBLEBUFFER, 1);
  SDL_GL_SetAttribute(SDL_GL_ALPHA_SIZE, 0);
  SDL_GL_SetAttribute(SDL_GL_DEPTH_SIZE, 0);
  SDL_GL_SetAttribute(SDL_GL_STENCIL_SIZE, 0);
  SDL_Window* window = SDL_CreateWindow("Bare window", SDL_WINDOWPOS_UNDEFINED, SDL_WINDOWPOS_UNDEFINED, 1180, 780,
                                        SDL_WINDOW_OPENGL | SDL_WINDOW_RESIZABLE | SDL_WINDOW_ALLOW_HIGHDPI);
  if (window == nullptr) {
    std::fprintf(stderr, "bare window: %s\n", SDL_GetError());
    return 1;
  }
  SDL_GL_SetAttribute(SDL_GL_CONTEXT_MAJOR_VERSION, 3);
  SDL_GL_SetAttribute(SDL_GL_CONTEXT_MINOR_VERSION, 2);
  SDL_GL_SetAttribute(SDL_GL_CONTEXT_PROFILE_MASK, SDL_GL_CONTEXT_PROFILE_CORE);
  SDL_GLContext gl = SDL_GL_CreateContext(window);
  if (gl == nullptr) {
    SDL_GL_SetAttribute(SDL_GL_CONTEXT_MAJOR_VERSION, 2);
    SDL_GL_SetAttribute(SDL_GL_CONTEXT_MINOR_VERSION, 1);
    SDL_GL_SetAttribute(SDL_GL_CONTEXT_PROFILE_MASK, 0);
    gl = SDL_GL_CreateContext(window);
  }
  if (gl == nullptr) {
    std::fprintf(stderr, "bare window: %s\n", SDL_GetError());
    return 1;
  }
  for (SDL_Event e; SDL_PollEvent(&e) != 0;) {
  }
  glClearColor(0.07f, 0.07f, 0.07f, 1.0f);
  glClear(GL_COLOR_BUFFER_BIT);
  SDL_GL_SwapWindow(window);
  const auto ms =
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started).count();
  std::fprintf(stderr, "first frame drawn %lld ms after start\n", static_cast<long long>(ms));
  // SDL turns SIGTERM into its quit event.
  for (SDL_Event e; SDL_WaitEvent(&e) != 0 && e.type != SDL_QUIT;) {
  }
  SDL_GL_DeleteContext(gl);
  SDL_DestroyWindow(window);
  SDL_Quit();
  return 0;
}
