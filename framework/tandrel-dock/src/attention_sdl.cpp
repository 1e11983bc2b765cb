#include <SDL.h>
#include <platform/log/log.h>

#include "tandrel/dock/attention.h"

namespace tandrel::dock {

bool request_attention(SDL_Window* window) {
  if (window == nullptr) return false;
  if (SDL_FlashWindow(window, SDL_FLASH_UNTIL_FOCUSED) != 0) {
    platform::log::debug("tandrel_dock::attention", "could not ask for attention: {}", SDL_GetError());
    return false;
  }
  return true;
}

}  // namespace tandrel::dock
