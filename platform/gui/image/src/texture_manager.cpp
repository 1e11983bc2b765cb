#include "platform/gui/image/texture_manager.h"

namespace platform::gui::image {

TextureId TextureManager::alloc(std::string name, ColorImage image, TextureOptions options) {
  std::lock_guard lock(mu_);
  TextureId id = TextureId::managed(next_++);
  metas_[id] = {std::move(name), image.size, options, 1};
  delta_.set.push_back({id, ImageDelta{std::move(image), options, std::nullopt}});
  return id;
}

TextureId TextureManager::alloc_font_atlas(ColorImage image) {
  std::lock_guard lock(mu_);
  TextureId id = TextureId::managed(0);
  metas_[id] = {"font atlas", image.size, TextureOptions::linear(), 1};
  delta_.set.push_back({id, ImageDelta{std::move(image), TextureOptions::linear(), std::nullopt}});
  return id;
}

bool TextureManager::set(TextureId id, ImageDelta delta) {
  std::lock_guard lock(mu_);
  auto it = metas_.find(id);
  if (it == metas_.end()) return false;
  if (delta.pos) {
    auto [x, y] = *delta.pos;
    if (x + delta.image.width() > it->second.size[0] || y + delta.image.height() > it->second.size[1]) return false;
  } else {
    it->second.size = delta.image.size;
    it->second.options = delta.options;
  }
  delta_.set.push_back({id, std::move(delta)});
  return true;
}

void TextureManager::retain(TextureId id) {
  std::lock_guard lock(mu_);
  auto it = metas_.find(id);
  if (it != metas_.end()) ++it->second.retain_count;
}

void TextureManager::free(TextureId id) {
  std::lock_guard lock(mu_);
  auto it = metas_.find(id);
  if (it == metas_.end()) return;
  if (--it->second.retain_count > 0) return;
  metas_.erase(it);
  delta_.free.push_back(id);
}

std::optional<TextureMeta> TextureManager::meta(TextureId id) const {
  std::lock_guard lock(mu_);
  auto it = metas_.find(id);
  if (it == metas_.end()) return std::nullopt;
  return it->second;
}

size_t TextureManager::num_allocated() const {
  std::lock_guard lock(mu_);
  return metas_.size();
}

TexturesDelta TextureManager::take_delta() {
  std::lock_guard lock(mu_);
  return std::exchange(delta_, {});
}

TextureHandle::TextureHandle(const TextureHandle& o) : manager_(o.manager_), id_(o.id_) {
  if (manager_) manager_->retain(id_);
}

TextureHandle& TextureHandle::operator=(const TextureHandle& o) {
  if (this != &o) {
    if (o.manager_) o.manager_->retain(o.id_);
    release();
    manager_ = o.manager_;
    id_ = o.id_;
  }
  return *this;
}

TextureHandle::TextureHandle(TextureHandle&& o) noexcept : manager_(std::move(o.manager_)), id_(o.id_) {}

TextureHandle& TextureHandle::operator=(TextureHandle&& o) noexcept {
  if (this != &o) {
    release();
    manager_ = std::move(o.manager_);
    id_ = o.id_;
  }
  return *this;
}

TextureHandle::~TextureHandle() { release(); }

void TextureHandle::release() {
  if (manager_) manager_->free(id_);
  manager_.reset();
}

std::array<size_t, 2> TextureHandle::size() const {
  if (!manager_) return {0, 0};
  auto m = manager_->meta(id_);
  return m ? m->size : std::array<size_t, 2>{0, 0};
}

bool TextureHandle::set(ColorImage image, TextureOptions options) {
  if (!manager_) return false;
  return manager_->set(id_, ImageDelta{std::move(image), options, std::nullopt});
}

TextureHandle load_texture(const std::shared_ptr<TextureManager>& manager, std::string name, ColorImage image,
                           TextureOptions options) {
  return TextureHandle(manager, manager->alloc(std::move(name), std::move(image), options));
}

}  // namespace platform::gui::image
