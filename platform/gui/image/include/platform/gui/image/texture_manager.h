// TextureManager: allocates managed texture ids, records uploads and frees as a delta the painter applies
// once per frame, and keeps per-texture metadata. Thread-safe: decoders on worker threads may allocate.
// TextureHandle is a refcounted owner; dropping the last copy frees the texture.
#pragma once

#include <array>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "platform/gui/core/texture.h"

namespace platform::gui::image {

struct TextureMeta {
  std::string name;
  std::array<size_t, 2> size{0, 0};
  TextureOptions options;
  size_t retain_count = 1;
};

class TextureManager {
 public:
  // Id 0 stays reserved for the font atlas; the first alloc() returns 1 unless alloc_font_atlas() ran.
  TextureId alloc(std::string name, ColorImage image, TextureOptions options);
  TextureId alloc_font_atlas(ColorImage image);
  // Replaces the whole texture, or patches it when delta.pos is set (the patch must fit).
  [[nodiscard]] bool set(TextureId id, ImageDelta delta);
  void retain(TextureId id);
  // Drops one reference; the last one frees the texture (queued for the painter).
  void free(TextureId id);
  std::optional<TextureMeta> meta(TextureId id) const;
  size_t num_allocated() const;
  // Everything since the previous call.
  TexturesDelta take_delta();

 private:
  mutable std::mutex mu_;
  uint64_t next_ = 1;
  std::map<TextureId, TextureMeta> metas_;
  TexturesDelta delta_;
};

class TextureHandle {
 public:
  TextureHandle() = default;
  TextureHandle(std::shared_ptr<TextureManager> manager, TextureId id) : manager_(std::move(manager)), id_(id) {}
  TextureHandle(const TextureHandle& o);
  TextureHandle& operator=(const TextureHandle& o);
  TextureHandle(TextureHandle&& o) noexcept;
  TextureHandle& operator=(TextureHandle&& o) noexcept;
  ~TextureHandle();

  TextureId id() const { return id_; }
  bool is_valid() const { return manager_ != nullptr; }
  std::array<size_t, 2> size() const;
  // Replaces the pixels in place, keeping the id.
  [[nodiscard]] bool set(ColorImage image, TextureOptions options);

 private:
  void release();
  std::shared_ptr<TextureManager> manager_;
  TextureId id_;
};

// Allocates through the manager and wraps the id in an owning handle.
TextureHandle load_texture(const std::shared_ptr<TextureManager>& manager, std::string name, ColorImage image,
                           TextureOptions options = {});

}  // namespace platform::gui::image
