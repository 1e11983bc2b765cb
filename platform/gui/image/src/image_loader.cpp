#include "platform/gui/image/image_loader.h"

#include <fstream>
#include <iterator>

namespace platform::gui::image {

void ImageLoader::include_bytes(std::string uri, std::vector<uint8_t> bytes) {
  std::lock_guard lock(mu_);
  std::erase_if(cache_, [&](const auto& kv) { return kv.first.first == uri; });
  bytes_[std::move(uri)] = std::make_shared<const std::vector<uint8_t>>(std::move(bytes));
}

void ImageLoader::forget(const std::string& uri) {
  std::lock_guard lock(mu_);
  bytes_.erase(uri);
  std::erase_if(cache_, [&](const auto& kv) { return kv.first.first == uri; });
}

void ImageLoader::forget_all() {
  std::lock_guard lock(mu_);
  bytes_.clear();
  cache_.clear();
}

std::expected<std::vector<uint8_t>, ImageError> ImageLoader::bytes_for(const std::string& uri) {
  {
    std::lock_guard lock(mu_);
    auto it = bytes_.find(uri);
    if (it != bytes_.end()) return *it->second;
  }
  constexpr std::string_view kFile = "file://";
  if (!uri.starts_with(kFile)) return std::unexpected(ImageError::NotFound);
  std::ifstream in(uri.substr(kFile.size()), std::ios::binary);
  if (!in) return std::unexpected(ImageError::NotFound);
  return std::vector<uint8_t>((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

std::expected<std::shared_ptr<const ColorImage>, ImageError> ImageLoader::load(
    const std::string& uri, std::optional<std::array<uint32_t, 2>> size_hint) {
  auto bytes = bytes_for(uri);
  if (!bytes) return std::unexpected(bytes.error());
  bool svg = detect_format(*bytes) == ImageFormat::Svg;
  std::array<uint32_t, 2> key_size = svg && size_hint ? *size_hint : std::array<uint32_t, 2>{0, 0};
  {
    std::lock_guard lock(mu_);
    auto it = cache_.find({uri, key_size});
    if (it != cache_.end()) return it->second;
  }
  auto decoded = svg ? decode_svg(*bytes, size_hint, limits_) : decode_image(*bytes, limits_);
  if (!decoded) return std::unexpected(decoded.error());
  auto shared = std::make_shared<const ColorImage>(std::move(*decoded));
  std::lock_guard lock(mu_);
  cache_[{uri, key_size}] = shared;
  return shared;
}

}  // namespace platform::gui::image
