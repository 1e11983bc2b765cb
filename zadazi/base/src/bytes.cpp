#include "zadazi/base/bytes.h"

#include <algorithm>
#include <cstring>

namespace zadazi::base {

Bytes Bytes::copy_from(std::span<const std::uint8_t> data) {
  if (data.empty()) return {};
  std::shared_ptr<std::uint8_t[]> storage = std::make_shared_for_overwrite<std::uint8_t[]>(data.size());
  std::memcpy(storage.get(), data.data(), data.size());
  const std::uint8_t* p = storage.get();
  return Bytes(std::move(storage), p, data.size());
}

Bytes Bytes::copy_from(std::string_view text) {
  return copy_from(std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
}

Bytes Bytes::from_vector(std::vector<std::uint8_t>&& data) {
  if (data.empty()) return {};
  auto holder = std::make_shared<const std::vector<std::uint8_t>>(std::move(data));
  const std::uint8_t* p = holder->data();
  std::size_t n = holder->size();
  return Bytes(std::move(holder), p, n);
}

Bytes Bytes::slice(std::size_t offset, std::size_t length) const noexcept {
  if (offset >= size_) return {};
  length = std::min(length, size_ - offset);
  return Bytes(owner_, data_ + offset, length);
}

Bytes Bytes::slice_ref(std::span<const std::uint8_t> part) const noexcept {
  if (part.empty() || data_ == nullptr) return {};
  auto lo = reinterpret_cast<std::uintptr_t>(data_);
  auto p = reinterpret_cast<std::uintptr_t>(part.data());
  if (p < lo || p - lo > size_ || part.size() > size_ - (p - lo)) return {};
  return Bytes(owner_, part.data(), part.size());
}

bool operator==(const Bytes& a, const Bytes& b) noexcept {
  return a.size_ == b.size_ && (a.size_ == 0 || std::memcmp(a.data_, b.data_, a.size_) == 0);
}

void BytesMut::reserve(std::size_t additional) {
  if (capacity() - size_ >= additional) return;
  std::size_t wanted = size_ + additional;
  std::size_t cap = std::max<std::size_t>({wanted, capacity() * 2, 64});
  std::shared_ptr<std::uint8_t[]> fresh = std::make_shared_for_overwrite<std::uint8_t[]>(cap);
  if (size_ != 0) std::memcpy(fresh.get(), data(), size_);
  storage_ = std::move(fresh);
  base_ = storage_.get();
  start_ = 0;
  capacity_ = cap;
}

void BytesMut::append(std::span<const std::uint8_t> bytes) {
  if (bytes.empty()) return;
  reserve(bytes.size());
  std::memcpy(data() + size_, bytes.data(), bytes.size());
  size_ += bytes.size();
}

Bytes BytesMut::split() {
  if (size_ == 0) return {};
  // The handed-out region and the builder's remaining region are disjoint, so sharing the storage is safe.
  Bytes out = Bytes::with_owner(storage_, data(), size_);
  start_ += size_;
  size_ = 0;
  return out;
}

}  // namespace zadazi::base
