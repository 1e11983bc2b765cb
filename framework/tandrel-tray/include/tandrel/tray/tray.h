// The application's tray icon with its tooltip and menu, as a StatusNotifierItem with a
// com.canonical.dbusmenu menu on the session bus, driven by a thread of its own ("{name}-tray"). Commands
// go to the thread without blocking; clicks on the icon and choices in the menu come back as events, each
// followed by a call of the wake function. Without a StatusNotifierWatcher there is no tray: start says so
// and gives nothing.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace tandrel::tray {

// RGBA bytes of a size × size image, rows top to bottom.
using IconRenderer = std::vector<std::uint8_t> (*)(std::uint32_t size);

enum class IconTint : std::uint8_t { Colour = 0, White = 1, Black = 2 };

struct TrayIconImage {
  IconRenderer render = nullptr;
  IconRenderer silhouette = nullptr;  // the shape for the White and Black tints; `render` when absent
  std::uint8_t tint = 0;              // IconTint; any other non-zero value draws like Black
};

struct Separator {};
struct Item {
  std::string text;
  std::string_view id;  // the application's static name for the entry
  bool visible = true;
  bool enabled = true;
};
using TrayEntry = std::variant<Separator, Item>;

struct TrayConfig {
  std::string tooltip;
  std::vector<TrayEntry> entries;
  std::string name;
  TrayIconImage icon;
};

struct SetEntryText {
  std::string id;
  std::string text;
};
struct SetEntryVisible {
  std::string id;
  bool visible = true;
};
struct SetEntryEnabled {
  std::string id;
  bool enabled = true;
};
struct SetIcon {
  TrayIconImage icon;
};
struct SetTooltip {
  std::string text;
};
using TrayCommand = std::variant<SetEntryText, SetEntryVisible, SetEntryEnabled, SetIcon, SetTooltip>;

struct Open {
  friend bool operator==(const Open&, const Open&) = default;
};
struct Clicked {
  friend bool operator==(const Clicked&, const Clicked&) = default;
};
struct Menu {
  std::string_view id;  // the configured id itself
  friend bool operator==(const Menu&, const Menu&) = default;
};
using TrayEvent = std::variant<Open, Clicked, Menu>;

// The icon's bytes for a command: the colour image, or the silhouette tinted white or black (alpha kept).
[[nodiscard]] std::vector<std::uint8_t> icon_bytes(const TrayIconImage& icon, std::uint32_t size);

class Tray {
 public:
  // Waits up to 5 s for the thread; nothing (and an info line) when there is no tray.
  [[nodiscard]] static std::optional<Tray> start(TrayConfig config, std::function<void()> wake);
  Tray(Tray&&) noexcept;
  Tray& operator=(Tray&&) noexcept;
  // Removes the icon; the thread is not waited for.
  ~Tray();

  void send(TrayCommand command);
  [[nodiscard]] std::vector<TrayEvent> poll_events();
  // The bus name the item is registered under (for the panel).
  [[nodiscard]] const std::string& service_name() const;

  struct Shared;

 private:
  explicit Tray(std::shared_ptr<Shared> shared);
  std::shared_ptr<Shared> shared_;
};

}  // namespace tandrel::tray
