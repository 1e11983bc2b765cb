#include "platform/gui/input/clipboard.h"

#include <SDL.h>

namespace platform::gui {
namespace {

class SdlClipboard final : public Clipboard {
 public:
  bool has_text() override { return SDL_HasClipboardText() == SDL_TRUE; }
  std::optional<std::string> text() override {
    if (!has_text()) return std::nullopt;
    char* t = SDL_GetClipboardText();
    if (t == nullptr) return std::nullopt;
    std::string s(t);
    SDL_free(t);
    if (s.empty()) return std::nullopt;
    return s;
  }
  void set_text(const std::string& text) override { SDL_SetClipboardText(text.c_str()); }
};

}  // namespace

std::unique_ptr<Clipboard> make_sdl_clipboard() { return std::make_unique<SdlClipboard>(); }

bool MemoryClipboard::has_text() {
  std::lock_guard lock(mu_);
  return text_.has_value() && !text_->empty();
}
std::optional<std::string> MemoryClipboard::text() {
  std::lock_guard lock(mu_);
  if (!text_ || text_->empty()) return std::nullopt;
  return text_;
}
void MemoryClipboard::set_text(const std::string& text) {
  std::lock_guard lock(mu_);
  text_ = text;
}
void MemoryClipboard::clear() {
  std::lock_guard lock(mu_);
  text_.reset();
}

}  // namespace platform::gui
