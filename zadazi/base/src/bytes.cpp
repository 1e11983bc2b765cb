#include "zadazi/base/bytes.h"

#include <algorithm>
#include <cstring>

namespace zadazi::base {

Bytes Bytes::copy_from(std::span<const std::uint8_t> data) {
  if (data.empty()) return {};
  std::shared_ptr<std::uint8_t[]> storage = std::make_shared_for_overwrite<std::uint8_t[]>(data.size());
  std::memcpy(storage.get(), data.data(), data.size());
  const std::uint8_t* p = storage.get();
  return Bytes(std::move(storage), p, data.size(), true);
}

Bytes Bytes::copy_from(std::string_view text) {
  return copy_from(std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
}

Bytes Bytes::from_vector(std::vector<std::uint8_t>&& data) {
  if (data.empty()) return {};
  auto holder = std::make_shared<std::vector<std::uint8_t>>(std::move(data));
  const std::uint8_t* p = holder->data();
  std::size_t n = holder->size();
  return Bytes(std::move(holder), p, n, true);
}

Bytes Bytes::slice(std::size_t offset, std::size_t length) const noexcept {
  if (offset >= size_) return {};
  length = std::min(length, size_ - offset);
  return Bytes(owner_, data_ + offset, length, writable_);
}

std::optional<BytesMut> Bytes::try_into_mut() && {
  if (!is_unique()) return std::nullopt;
  // Sole owner of a block we allocated: nobody else can read these bytes any more, so they may change.
  auto* p = const_cast<std::uint8_t*>(data_);
  BytesMut out(std::const_pointer_cast<void>(std::move(owner_)), p, size_);
  *this = Bytes();
  return out;
}

Bytes Bytes::slice_ref(std::span<const std::uint8_t> part) const noexcept {
  if (part.empty() || data_ == nullptr) return {};
  auto lo = reinterpret_cast<std::uintptr_t>(data_);
  auto p = reinterpret_cast<std::uintptr_t>(part.data());
  if (p < lo || p - lo > size_ || part.size() > size_ - (p - lo)) return {};
  return Bytes(owner_, part.data(), part.size(), writable_);
}

bool operator==(const Bytes& a, const Bytes& b) noexcept {
  return a.size_ == b.size_ && (a.size_ == 0 || std::memcmp(a.data_, b.data_, a.size_) == 0);
}

void BytesMut::reserve(std::size_t additional) {
  if (capacity() - size_ >= additional) return;
  reallocate(std::max<std::size_t>({size_ + additional, capacity() * 2, 64}));
}

void BytesMut::reallocate(std::size_t capacity) {
  capacity = std::max(capacity, size_);
  if (capacity == 0) {
    release();
    return;
  }
  std::shared_ptr<std::uint8_t[]> fresh = std::make_shared_for_overwrite<std::uint8_t[]>(capacity);
  if (size_ != 0) std::memcpy(fresh.get(), data(), size_);
  base_ = fresh.get();
  storage_ = std::move(fresh);
  start_ = 0;
  capacity_ = capacity;
}

void BytesMut::append(std::span<const std::uint8_t> bytes) {
  if (bytes.empty()) return;
  reserve(bytes.size());
  std::memcpy(data() + size_, bytes.data(), bytes.size());
  size_ += bytes.size();
}

Bytes BytesMut::split() { return split_to(size_); }

Bytes BytesMut::split_to(std::size_t n) {
  n = std::min(n, size_);
  if (n == 0) return {};
  // The handed-out region and the builder's remaining region are disjoint, so sharing the storage is safe.
  Bytes out(storage_, data(), n, true);
  start_ += n;
  size_ -= n;
  return out;
}

BytesMut BytesMut::split_to_mut(std::size_t n) {
  n = std::min(n, size_);
  if (n == 0) return {};
  BytesMut out(storage_, data(), n);
  start_ += n;
  size_ -= n;
  return out;
}

}  // namespace zadazi::base
