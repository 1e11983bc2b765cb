// Wiping of secret bytes: overwrites that the optimiser may not drop, and small owners of key material that
// wipe themselves when released (private keys, chain keys, message keys, key slots).
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

namespace zadazi::crypto {

// Overwrites `size` bytes at `data` with zeros; never optimised away.
void secure_wipe(void* data, std::size_t size) noexcept;

inline void secure_wipe(std::span<std::uint8_t> bytes) noexcept { secure_wipe(bytes.data(), bytes.size()); }

// A fixed run of secret bytes that is wiped on destruction and before it is overwritten by assignment.
template <std::size_t N>
class SecretArray {
 public:
  SecretArray() noexcept : bytes_{} {}
  explicit SecretArray(std::span<const std::uint8_t, N> from) noexcept {
    for (std::size_t i = 0; i < N; ++i) bytes_[i] = from[i];
  }
  SecretArray(const SecretArray& other) noexcept = default;
  SecretArray& operator=(const SecretArray& other) noexcept {
    if (this != &other) {
      wipe();
      bytes_ = other.bytes_;
    }
    return *this;
  }
  // A moved-from secret is wiped so that no second copy stays behind.
  SecretArray(SecretArray&& other) noexcept : bytes_(other.bytes_) { other.wipe(); }
  SecretArray& operator=(SecretArray&& other) noexcept {
    if (this != &other) {
      bytes_ = other.bytes_;
      other.wipe();
    }
    return *this;
  }
  ~SecretArray() { wipe(); }

  void wipe() noexcept { secure_wipe(bytes_.data(), N); }

  [[nodiscard]] std::uint8_t* data() noexcept { return bytes_.data(); }
  [[nodiscard]] const std::uint8_t* data() const noexcept { return bytes_.data(); }
  [[nodiscard]] static constexpr std::size_t size() noexcept { return N; }
  [[nodiscard]] std::span<std::uint8_t, N> span() noexcept { return bytes_; }
  [[nodiscard]] std::span<const std::uint8_t, N> span() const noexcept { return bytes_; }
  std::uint8_t& operator[](std::size_t i) noexcept { return bytes_[i]; }
  const std::uint8_t& operator[](std::size_t i) const noexcept { return bytes_[i]; }

  friend bool operator==(const SecretArray& a, const SecretArray& b) noexcept {
    std::uint8_t diff = 0;
    for (std::size_t i = 0; i < N; ++i) diff |= static_cast<std::uint8_t>(a.bytes_[i] ^ b.bytes_[i]);
    return diff == 0;
  }

 private:
  std::array<std::uint8_t, N> bytes_;
};

// An optional 32-byte key: a tag byte (1 = present) and the key bytes. Zeroing it leaves all 33 bytes 0,
// which reads as absent.
class KeySlot {
 public:
  static constexpr std::uint8_t kPresent = 1;

  KeySlot() noexcept : tag_(0), key_{} {}
  explicit KeySlot(std::span<const std::uint8_t, 32> key) noexcept : tag_(kPresent) {
    for (std::size_t i = 0; i < 32; ++i) key_[i] = key[i];
  }
  KeySlot(const KeySlot&) noexcept = default;
  KeySlot& operator=(const KeySlot& other) noexcept {
    if (this != &other) {
      zero();
      tag_ = other.tag_;
      key_ = other.key_;
    }
    return *this;
  }
  KeySlot(KeySlot&& other) noexcept : tag_(other.tag_), key_(other.key_) { other.zero(); }
  KeySlot& operator=(KeySlot&& other) noexcept {
    if (this != &other) {
      zero();
      tag_ = other.tag_;
      key_ = other.key_;
      other.zero();
    }
    return *this;
  }
  ~KeySlot() { zero(); }

  // The key bytes first (when present), then the whole slot, tag included.
  void zero() noexcept;

  [[nodiscard]] bool has_key() const noexcept { return tag_ == kPresent; }
  [[nodiscard]] std::span<const std::uint8_t, 32> key() const noexcept { return key_; }

 private:
  std::uint8_t tag_;
  std::array<std::uint8_t, 32> key_;
};

}  // namespace zadazi::crypto
