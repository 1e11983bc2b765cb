// Shared byte buffers, the one byte-buffer type of the tree. `Bytes` is an immutable, reference-counted
// view of bytes that can be sliced and handed on without copying; transport payloads, received frames,
// their plaintexts and unpacked frame bodies travel in it. A handle that is the only one on storage this
// library allocated can take that storage back as a `BytesMut` without a copy. `BytesMut` is a growable
// builder whose filled part (or a prefix of it) can be split off as `Bytes` without a copy, keeping the
// rest and its spare capacity for what is read or written next.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string_view>
#include <utility>
#include <vector>

namespace zadazi::base {

class BytesMut;

class Bytes {
 public:
  Bytes() noexcept = default;
  Bytes(const Bytes&) = default;
  Bytes& operator=(const Bytes&) = default;
  // A moved-from handle is empty.
  Bytes(Bytes&& other) noexcept
      : owner_(std::move(other.owner_)),
        data_(std::exchange(other.data_, nullptr)),
        size_(std::exchange(other.size_, 0)),
        writable_(std::exchange(other.writable_, false)) {}
  Bytes& operator=(Bytes&& other) noexcept {
    if (this != &other) {
      owner_ = std::move(other.owner_);
      data_ = std::exchange(other.data_, nullptr);
      size_ = std::exchange(other.size_, 0);
      writable_ = std::exchange(other.writable_, false);
    }
    return *this;
  }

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

  // Whether this is the only handle on storage this library allocated (copy_from, from_vector, BytesMut),
  // so that try_into_mut would succeed.
  [[nodiscard]] bool is_unique() const noexcept { return writable_ && owner_.use_count() == 1; }
  // When is_unique(): the same bytes as a builder that owns them (no copy), and this handle becomes empty.
  // Otherwise none, and this handle is unchanged.
  [[nodiscard]] std::optional<BytesMut> try_into_mut() &&;

  friend bool operator==(const Bytes& a, const Bytes& b) noexcept;

 private:
  friend class BytesMut;
  Bytes(std::shared_ptr<const void> owner, const std::uint8_t* data, std::size_t size, bool writable = false) noexcept
      : owner_(std::move(owner)), data_(size == 0 ? nullptr : data), size_(size), writable_(writable && size != 0) {
    if (size == 0) owner_.reset();
  }

  std::shared_ptr<const void> owner_;
  const std::uint8_t* data_ = nullptr;
  std::size_t size_ = 0;
  bool writable_ = false;  // the storage is a heap block of ours, never written by anyone but its sole owner
};

class BytesMut {
 public:
  BytesMut() noexcept = default;
  explicit BytesMut(std::size_t capacity) { reserve(capacity); }
  // One writer per region: a builder moves, it is never copied. A moved-from builder is empty.
  BytesMut(const BytesMut&) = delete;
  BytesMut& operator=(const BytesMut&) = delete;
  BytesMut(BytesMut&& other) noexcept
      : storage_(std::move(other.storage_)),
        base_(std::exchange(other.base_, nullptr)),
        start_(std::exchange(other.start_, 0)),
        size_(std::exchange(other.size_, 0)),
        capacity_(std::exchange(other.capacity_, 0)) {}
  BytesMut& operator=(BytesMut&& other) noexcept {
    if (this != &other) {
      storage_ = std::move(other.storage_);
      base_ = std::exchange(other.base_, nullptr);
      start_ = std::exchange(other.start_, 0);
      size_ = std::exchange(other.size_, 0);
      capacity_ = std::exchange(other.capacity_, 0);
    }
    return *this;
  }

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
  // Hands out the first `n` filled bytes (at most all of them) without copying; the builder keeps the rest.
  Bytes split_to(std::size_t n);
  // As split_to, as a builder of its own over those bytes: the one writer of that region, which may
  // rewrite it in place (a received frame opened where it lies).
  BytesMut split_to_mut(std::size_t n);
  // Drops the first `n` filled bytes (at most all of them) without handing them out.
  void advance(std::size_t n) noexcept {
    if (n > size_) n = size_;
    start_ += n;
    size_ -= n;
  }
  // Hands out everything and leaves the builder empty; the storage moves to the handle.
  Bytes freeze() noexcept {
    Bytes out(std::move(storage_), data(), size_, true);
    base_ = nullptr;
    start_ = size_ = capacity_ = 0;
    return out;
  }

  // Whether handed-out `Bytes` still share this builder's storage. Their bytes and the builder's never
  // overlap, so writing stays safe; callers that want storage of their own use reallocate.
  [[nodiscard]] bool storage_shared() const noexcept { return storage_ && storage_.use_count() > 1; }
  // Moves the filled bytes into a fresh block of exactly `capacity` bytes (at least size()).
  void reallocate(std::size_t capacity);
  // Drops the storage: an empty builder with no capacity.
  void release() noexcept { *this = BytesMut(); }

 private:
  friend class Bytes;
  BytesMut(std::shared_ptr<void> storage, std::uint8_t* data, std::size_t size) noexcept
      : storage_(std::move(storage)), base_(data), size_(size), capacity_(size) {}

  std::shared_ptr<void> storage_;
  std::uint8_t* base_ = nullptr;
  std::size_t start_ = 0;     // offset of this builder's region inside the storage
  std::size_t size_ = 0;      // filled bytes from start_
  std::size_t capacity_ = 0;  // end of the storage
};

}  // namespace zadazi::base
