// SharedBytes: an immutable, reference-counted byte buffer that slices and travels without copying.
// A holder that is the only reference to the storage may take the storage back (see try_take).
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "zadazi/base/bytes.h"

namespace zadazi::noise {

class SharedBytes {
 public:
  SharedBytes() = default;
  explicit SharedBytes(std::vector<uint8_t> bytes)
      : storage_(std::make_shared<std::vector<uint8_t>>(std::move(bytes))), offset_(0), size_(storage_->size()) {}
  SharedBytes(std::shared_ptr<std::vector<uint8_t>> storage, size_t offset, size_t size)
      : storage_(std::move(storage)), offset_(offset), size_(size) {}

  static SharedBytes copy_of(std::span<const uint8_t> bytes) {
    return SharedBytes(std::vector<uint8_t>(bytes.begin(), bytes.end()));
  }

  [[nodiscard]] const uint8_t* data() const { return storage_ ? storage_->data() + offset_ : nullptr; }
  [[nodiscard]] size_t size() const { return size_; }
  [[nodiscard]] bool empty() const { return size_ == 0; }
  [[nodiscard]] std::span<const uint8_t> span() const { return {data(), size_}; }
  [[nodiscard]] const uint8_t& operator[](size_t i) const { return data()[i]; }

  // A view of [offset, offset + len) that shares the storage; the range is clamped to this buffer.
  [[nodiscard]] SharedBytes slice(size_t offset, size_t len) const {
    if (offset > size_) offset = size_;
    if (len > size_ - offset) len = size_ - offset;
    return SharedBytes(storage_, offset_ + offset, len);
  }

  // True when no other SharedBytes refers to the storage.
  [[nodiscard]] bool is_unique() const { return storage_ && storage_.use_count() == 1; }

  // Capacity of the underlying storage (0 without storage).
  [[nodiscard]] size_t storage_capacity() const { return storage_ ? storage_->capacity() : 0; }

  // Hands over the storage when this is its only holder; the result starts at this view's offset
  // inside the vector (see the offset output), so no byte is copied. Empty when the storage is shared.
  [[nodiscard]] std::optional<std::shared_ptr<std::vector<uint8_t>>> try_take(size_t& offset) && {
    if (!is_unique()) return std::nullopt;
    offset = offset_;
    storage_->resize(offset_ + size_);
    auto out = std::move(storage_);
    offset_ = size_ = 0;
    return out;
  }

  // The same bytes as the core's shared buffer type, sharing the storage (no copy).
  [[nodiscard]] base::Bytes to_base() const {
    if (size_ == 0) return {};
    return base::Bytes::with_owner(storage_, data(), size_);
  }

  friend bool operator==(const SharedBytes& a, const SharedBytes& b) {
    auto x = a.span();
    auto y = b.span();
    return x.size() == y.size() && std::equal(x.begin(), x.end(), y.begin());
  }

 private:
  std::shared_ptr<std::vector<uint8_t>> storage_;
  size_t offset_ = 0;
  size_t size_ = 0;
};

}  // namespace zadazi::noise
