// Asks the desktop to draw the user's eye to the window (its taskbar entry flashes or is marked urgent)
// until the window gets the focus; nothing happens while it has the focus already. The request reaches
// the window system with the next event pump of the UI thread.
#pragma once

struct SDL_Window;

namespace tandrel::dock {

// False (and a debug line) when the window system refused.
bool request_attention(SDL_Window* window);

}  // namespace tandrel::dock
