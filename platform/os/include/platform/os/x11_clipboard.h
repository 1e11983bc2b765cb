// The desktop clipboard beyond text, over X11 (SDL carries text only): what the clipboard offers, one
// offered form read whole, and owning the clipboard with forms of our own, served by a thread of ours
// ("x11-clipboard") until another program takes it over or the object goes away. Data handed over in
// pieces (INCR) is neither read nor served: reads refuse it, and offers larger than one request refuse.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace platform::os {

class X11Clipboard {
 public:
  // Opens two connections to the display named by DISPLAY: one to read, one for the serving thread.
  [[nodiscard]] static std::expected<std::unique_ptr<X11Clipboard>, std::string> open();
  ~X11Clipboard();
  X11Clipboard(const X11Clipboard&) = delete;
  X11Clipboard& operator=(const X11Clipboard&) = delete;

  // The forms (MIME types and X11 target names) the clipboard's owner offers; an error when none owns it.
  [[nodiscard]] std::expected<std::vector<std::string>, std::string> targets(
      std::chrono::milliseconds timeout = std::chrono::milliseconds(1000));
  // One form, whole.
  [[nodiscard]] std::expected<std::vector<std::uint8_t>, std::string> read(
      std::string_view target, std::chrono::milliseconds timeout = std::chrono::milliseconds(1000));
  // Takes the clipboard and serves these forms (MIME type, bytes) from now on.
  [[nodiscard]] std::expected<void, std::string> offer(
      std::vector<std::pair<std::string, std::vector<std::uint8_t>>> forms);

  struct State;

 private:
  explicit X11Clipboard(std::unique_ptr<State> state);
  std::unique_ptr<State> state_;
};

}  // namespace platform::os
