// Clipboard service: text in and out. The SDL one talks to the desktop clipboard; the memory one serves
// headless runs and tests.
#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <string>

namespace platform::gui {

class Clipboard {
 public:
  virtual ~Clipboard() = default;
  virtual bool has_text() = 0;
  // None when the clipboard holds no text (an image, files, or nothing).
  virtual std::optional<std::string> text() = 0;
  virtual void set_text(const std::string& text) = 0;
};

// Needs SDL's video subsystem initialised.
std::unique_ptr<Clipboard> make_sdl_clipboard();

class MemoryClipboard final : public Clipboard {
 public:
  bool has_text() override;
  std::optional<std::string> text() override;
  void set_text(const std::string& text) override;
  void clear();

 private:
  std::mutex mu_;
  std::optional<std::string> text_;
};

}  // namespace platform::gui
