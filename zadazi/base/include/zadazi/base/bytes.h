// Shared byte buffers. `Bytes` is an immutable, reference-counted view of bytes that can be sliced and
// handed on without copying; payloads of the transport, received frames and unpacked frame bodies travel
// in it. `BytesMut` is a growable builder whose filled part can be split off as `Bytes` without a copy,
// keeping its spare capacity for what is written next.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string_view>
#include <vector>

namespace zadazi::base {

class Bytes {
 public:
  Bytes() noexcept = default;

  // Copies `data` into a new buffer.
  static Bytes copy_from(std::span<const std::uint8_t> data);
  static Bytes copy_from(std::string_view text);
  // Takes over a vector's storage without copying its bytes.
  static Bytes from_vector(std::vector<std::uint8_t>&& data);
  // Refers to bytes that live for the whole program (literals, tables); no owner is kept.
  static Bytes from_static(std::span<const std::uint8_t> data) noexcept { return Bytes({}, data.data(), data.size()); }
  // A view of `size` bytes at `data` kept alive by `owner`.
  static Bytes with_owner(std::shared_ptr<const void> owner, const std::uint8_t* data, std::size_t size) noexcept {
    return Bytes(std::move(owner), data, size);
  }

  const std::uint8_t* data() const noexcept { return data_; }
  std::size_t size() const noexcept { return size_; }
  bool empty() const noexcept { return size_ == 0; }
  std::span<const std::uint8_t> span() const noexcept { return {data_, size_}; }
  operator std::span<const std::uint8_t>() const noexcept { return span(); }  // NOLINT
  std::uint8_t operator[](std::size_t i) const noexcept { return data_[i]; }
  const std::uint8_t* begin() const noexcept { return data_; }
  const std::uint8_t* end() const noexcept { return data_ + size_; }

  // The bytes [offset, offset + length) of this buffer, sharing its storage. Out-of-range requests are
  // clamped to the buffer; an empty range gives an empty handle that keeps nothing alive.
  Bytes slice(std::size_t offset, std::size_t length) const noexcept;
  Bytes slice_from(std::size_t offset) const noexcept { return slice(offset, size_); }
  // The sub-range of this buffer that `part` covers; empty when `part` does not lie inside it.
  Bytes slice_ref(std::span<const std::uint8_t> part) const noexcept;

  // The owner that keeps the storage alive (empty for static or empty buffers).
  const std::shared_ptr<const void>& owner() const noexcept { return owner_; }
  std::vector<std::uint8_t> to_vector() const { return {data_, data_ + size_}; }

  friend bool operator==(const Bytes& a, const Bytes& b) noexcept;

 private:
  Bytes(std::shared_ptr<const void> owner, const std::uint8_t* data, std::size_t size) noexcept
      : owner_(std::move(owner)), data_(size == 0 ? nullptr : data), size_(size) {
    if (size == 0) owner_.reset();
  }

  std::shared_ptr<const void> owner_;
  const std::uint8_t* data_ = nullptr;
  std::size_t size_ = 0;
};

class BytesMut {
 public:
  BytesMut() noexcept = default;
  explicit BytesMut(std::size_t capacity) { reserve(capacity); }

  std::uint8_t* data() noexcept { return base_ + start_; }
  const std::uint8_t* data() const noexcept { return base_ + start_; }
  std::size_t size() const noexcept { return size_; }
  bool empty() const noexcept { return size_ == 0; }
  // Bytes that can be written before the next reallocation.
  std::size_t capacity() const noexcept { return capacity_ - start_; }
  std::span<const std::uint8_t> span() const noexcept { return {data(), size_}; }

  // Makes room for at least `additional` more bytes.
  void reserve(std::size_t additional);
  void push_back(std::uint8_t b) {
    if (size_ == capacity()) reserve(1);
    data()[size_++] = b;
  }
  void append(std::span<const std::uint8_t> bytes);
  void append(std::string_view text) {
    append(std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
  }
  // The free space after the filled part, for writers that fill it in place (then `commit`).
  std::span<std::uint8_t> spare() noexcept { return {data() + size_, capacity() - size_}; }
  void commit(std::size_t written) noexcept { size_ += written; }
  void truncate(std::size_t length) noexcept {
    if (length < size_) size_ = length;
  }
  void clear() noexcept { size_ = 0; }

  // Hands out the filled part as `Bytes` without copying; the builder keeps the spare capacity.
  Bytes split();
  // Hands out everything and leaves the builder empty.
  Bytes freeze() {
    Bytes out = split();
    *this = BytesMut();
    return out;
  }

 private:
  std::shared_ptr<std::uint8_t[]> storage_;
  std::uint8_t* base_ = nullptr;
  std::size_t start_ = 0;     // offset of this builder's region inside the storage
  std::size_t size_ = 0;      // filled bytes from start_
  std::size_t capacity_ = 0;  // end of the storage
};

}  // namespace zadazi::base
