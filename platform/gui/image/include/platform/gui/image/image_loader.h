// ImageLoader: resolves image URIs to decoded images. "bytes://..." URIs name bytes the app registered
// (embedded icons, downloaded media); "file://" reads a local file. Results are cached per URI and size hint.
#pragma once

#include <expected>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/gui/image/decode.h"

namespace platform::gui::image {

class ImageLoader {
 public:
  explicit ImageLoader(DecodeLimits limits = {}) : limits_(limits) {}

  void include_bytes(std::string uri, std::vector<uint8_t> bytes);
  // Drops cached images and bytes for this URI.
  void forget(const std::string& uri);
  void forget_all();
  // SVGs honour the size hint; raster images ignore it.
  [[nodiscard]] std::expected<std::shared_ptr<const ColorImage>, ImageError> load(
      const std::string& uri, std::optional<std::array<uint32_t, 2>> size_hint = std::nullopt);

 private:
  [[nodiscard]] std::expected<std::vector<uint8_t>, ImageError> bytes_for(const std::string& uri);

  DecodeLimits limits_;
  std::mutex mu_;
  std::map<std::string, std::shared_ptr<const std::vector<uint8_t>>> bytes_;
  std::map<std::pair<std::string, std::array<uint32_t, 2>>, std::shared_ptr<const ColorImage>> cache_;
};

}  // namespace platform::gui::image
