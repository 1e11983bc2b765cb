// Secret byte arrays that wipe themselves when released (with writes the optimiser cannot remove), and
// constant-time comparison. Used for private keys, chain and message keys and agreement results.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

namespace zadazi::libsignal::crypto {

// Overwrites the bytes with zeros; the writes are never elided.
void secure_wipe(void* data, std::size_t size) noexcept;

// Compares all bytes without an early exit; spans of different lengths are unequal.
[[nodiscard]] bool constant_time_equal(std::span<const std::uint8_t> a, std::span<const std::uint8_t> b) noexcept;

template <std::size_t N>
class SecretBytes {
 public:
  SecretBytes() noexcept : bytes_{} {}
  explicit SecretBytes(std::span<const std::uint8_t, N> from) noexcept {
    for (std::size_t i = 0; i < N; ++i) bytes_[i] = from[i];
  }
  explicit SecretBytes(const std::array<std::uint8_t, N>& from) noexcept : bytes_(from) {}
  SecretBytes(const SecretBytes& other) noexcept = default;
  SecretBytes& operator=(const SecretBytes& other) noexcept = default;
  ~SecretBytes() { secure_wipe(bytes_.data(), N); }

  [[nodiscard]] std::uint8_t* data() noexcept { return bytes_.data(); }
  [[nodiscard]] const std::uint8_t* data() const noexcept { return bytes_.data(); }
  [[nodiscard]] static constexpr std::size_t size() noexcept { return N; }
  [[nodiscard]] std::uint8_t& operator[](std::size_t i) noexcept { return bytes_[i]; }
  [[nodiscard]] const std::uint8_t& operator[](std::size_t i) const noexcept { return bytes_[i]; }
  [[nodiscard]] std::span<std::uint8_t, N> span() noexcept { return bytes_; }
  [[nodiscard]] std::span<const std::uint8_t, N> span() const noexcept { return bytes_; }
  [[nodiscard]] const std::array<std::uint8_t, N>& array() const noexcept { return bytes_; }
  [[nodiscard]] std::array<std::uint8_t, N>& array() noexcept { return bytes_; }

  void wipe() noexcept { secure_wipe(bytes_.data(), N); }

  // Constant-time equality.
  friend bool operator==(const SecretBytes& a, const SecretBytes& b) noexcept {
    return constant_time_equal(a.bytes_, b.bytes_);
  }

 private:
  std::array<std::uint8_t, N> bytes_;
};

}  // namespace zadazi::libsignal::crypto
