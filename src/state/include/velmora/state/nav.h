// The main window's browser-like history of views: back, forward, and forgetting a chat that went away.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace velmora::state {

struct NavEntry {
  std::uint8_t page = 0;
  std::optional<std::string> chat;
  friend bool operator==(const NavEntry&, const NavEntry&) = default;
};

class NavHistory {
 public:
  static constexpr std::size_t kBackLimit = 64;

  void visit(NavEntry entry);
  [[nodiscard]] std::optional<NavEntry> back();
  [[nodiscard]] std::optional<NavEntry> forward();
  void forget_chat(std::string_view chat);
  void clear();

  [[nodiscard]] const std::vector<NavEntry>& back_entries() const noexcept { return back_; }
  [[nodiscard]] const std::optional<NavEntry>& current() const noexcept { return current_; }
  [[nodiscard]] const std::vector<NavEntry>& forward_entries() const noexcept { return forward_; }

 private:
  std::vector<NavEntry> back_;  // oldest first
  std::optional<NavEntry> current_;
  std::vector<NavEntry> forward_;  // the next one last
};

}  // namespace velmora::state
