// The window's 95 built-in line icons, compiled in as SVG documents drawn in pure white (so a tint draws
// them in any colour) and addressed as images by fixed URIs "bytes://velmora-icon-<name>.svg"; the toolkit
// rasterises each at the size asked and caches it per size. Pictures from disk are shown through "file://"
// URIs, with a registry of the pass each such URI was last used in, so pictures no longer shown can be
// released.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/gui/image/image_loader.h"
#include "platform/gui/widgets/widgets.h"

namespace velmora::theme {

// Numbered 0 to 94 in this order (the number is the one-byte form); the names are in icons/icons.txt.
// clang-format off
enum class Icon : std::uint8_t {
  Archive, ArrowDown, ArrowLeft, Ban, Bell, BellOff, Calendar, Check, CheckCheck, ChevronDown, ChevronLeft,
  ChevronRight, ChevronUp, ListChecks, CircleAlert, CircleCheck, CircleX, Clock, Contact, DeliveryTick,
  DeliveryTicks, Copy, Download, Timer, Ellipsis, Eraser, ExternalLink, Eye, EyeOff, FileText, Forward, Gif, Heart,
  Image, Info, Keyboard, Link, Lock, LockOpen, LogOut, MapPin, Maximize2, MessageCircle, Mic, MicOff, Minimize2,
  Minus, Monitor, Moon, Music, PanelLeft, Paperclip, Pause, Pencil, Phone, PhoneIncoming, PhoneMissed, PhoneOff,
  PhoneOutgoing, PhonePlus, Pin, PinOff, Play, Plus, QrCode, RefreshCw, RotateCcw, RotateCw, Reply, Search, Send,
  Settings, Shield, ShieldOff, Smartphone, Smile, SquarePen, Star, StarFill, StarOff, Sticker, Sun, Tag, Trash2,
  User, UserMinus, UserPlus, Users, Video, VideoOff, ViewOnce, Volume2, VolumeX, WifiOff, X
};
// clang-format on
inline constexpr std::size_t kIconCount = 95;

// "archive", "lucide-arrow-left", ...
[[nodiscard]] std::string_view icon_name(Icon icon);
// "bytes://velmora-icon-" + name + ".svg".
[[nodiscard]] std::string_view icon_uri(Icon icon);
[[nodiscard]] std::span<const std::uint8_t> icon_svg(Icon icon);

// The byte loader of the built-in icons for the toolkit's image loader.
class IconLoader {
 public:
  static constexpr std::string_view kId = "tandrel_icons::Loader<velmora::theme::Icon>";
  // The SVG of the icon whose URI it is; none for any other URI (not this loader's).
  [[nodiscard]] static std::optional<std::span<const std::uint8_t>> load(std::string_view uri);
  static constexpr std::string_view mime_type() { return "image/svg+xml"; }
  // The sum of the lengths of all 95 documents.
  [[nodiscard]] static std::size_t byte_size();
  // Makes every document available to the image loader under its URI.
  static void install(platform::gui::image::ImageLoader& loader);
};

}  // namespace velmora::theme

namespace velmora::ui {

// Paints the icon, tinted, into the square of side `side` centred on `rect` (no interaction, no layout).
void paint_icon(platform::gui::Ui& ui, theme::Icon icon, platform::gui::Rect rect, float side,
                platform::gui::Color32 tint);

// The image widget for a picture file; records the use of its URI in this pass.
[[nodiscard]] platform::gui::Image file_image(platform::gui::Ui& ui, const std::string& path);
// "file://" + the path (a path not starting with "/" gets one in front).
[[nodiscard]] std::string file_image_uri(const std::string& path);

// Which "file://" URIs were used in which pass; one per context.
class ImageUseRegistry {
 public:
  void record(const std::string& uri, std::uint64_t pass);
  [[nodiscard]] std::map<std::string, std::uint64_t> snapshot() const;
  // Removes and returns the URIs last used before `pass`.
  std::vector<std::string> take_unused_before(std::uint64_t pass);

 private:
  mutable std::mutex mu_;
  std::map<std::string, std::uint64_t> last_pass_;
};
[[nodiscard]] std::shared_ptr<ImageUseRegistry> image_use_registry(platform::gui::Context& ctx);

}  // namespace velmora::ui
