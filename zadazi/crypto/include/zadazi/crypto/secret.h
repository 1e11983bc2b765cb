// Secret bytes in memory: an overwrite the optimiser keeps, constant-time comparison, and the holders of
// key material that wipe themselves: `Secret<N>`, a fixed run of secret bytes (private keys, chain and
// message keys, agreement results), and `WipingBytes`, a growable buffer for plaintexts and encodings of
// secrets. A secret is wiped when it is released and when it is moved from, so no second copy stays
// behind.
#pragma once

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>
#include <string_view>
#include <utility>
#include <vector>

namespace zadazi::crypto {

using ByteView = std::span<const std::uint8_t>;

[[nodiscard]] inline ByteView as_bytes(std::string_view text) noexcept {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

// Overwrites `size` bytes at `data` with zeros; never optimised away (the barrier tells the compiler that
// the zeros are read). Inline: key material is wiped on every release and move, often in 32-byte pieces.
inline void secure_wipe(void* data, std::size_t size) noexcept {
  if (data == nullptr || size == 0) return;
  std::memset(data, 0, size);
  __asm__ __volatile__("" : : "r"(data) : "memory");
}
inline void secure_wipe(std::span<std::uint8_t> bytes) noexcept { secure_wipe(bytes.data(), bytes.size()); }
// Wipes the whole allocated storage of a vector (the tail past its size may hold older bytes), then clears it.
void secure_wipe(std::vector<std::uint8_t>& bytes) noexcept;

// Compares all bytes without an early exit; spans of different lengths are unequal.
[[nodiscard]] bool constant_time_equal(ByteView a, ByteView b) noexcept;

template <std::size_t N>
class Secret {
 public:
  Secret() noexcept : bytes_{} {}
  explicit Secret(std::span<const std::uint8_t, N> from) noexcept { std::copy_n(from.data(), N, bytes_.data()); }
  explicit Secret(const std::array<std::uint8_t, N>& from) noexcept : bytes_(from) {}
  // The first N bytes of `from`; a shorter input leaves the rest zero.
  explicit Secret(ByteView from) noexcept : bytes_{} {
    std::copy_n(from.data(), std::min(N, from.size()), bytes_.data());
  }
  Secret(const Secret& other) noexcept = default;
  Secret& operator=(const Secret& other) noexcept = default;
  Secret(Secret&& other) noexcept : bytes_(other.bytes_) { other.wipe(); }
  Secret& operator=(Secret&& other) noexcept {
    if (this != &other) {
      bytes_ = other.bytes_;
      other.wipe();
    }
    return *this;
  }
  ~Secret() { wipe(); }

  void wipe() noexcept { secure_wipe(bytes_.data(), N); }

  [[nodiscard]] std::uint8_t* data() noexcept { return bytes_.data(); }
  [[nodiscard]] const std::uint8_t* data() const noexcept { return bytes_.data(); }
  [[nodiscard]] static constexpr std::size_t size() noexcept { return N; }
  [[nodiscard]] std::span<std::uint8_t, N> span() noexcept { return bytes_; }
  [[nodiscard]] std::span<const std::uint8_t, N> span() const noexcept { return bytes_; }
  [[nodiscard]] ByteView view() const noexcept { return {bytes_.data(), N}; }
  [[nodiscard]] const std::array<std::uint8_t, N>& array() const noexcept { return bytes_; }
  [[nodiscard]] std::array<std::uint8_t, N>& array() noexcept { return bytes_; }
  [[nodiscard]] std::uint8_t& operator[](std::size_t i) noexcept { return bytes_[i]; }
  [[nodiscard]] const std::uint8_t& operator[](std::size_t i) const noexcept { return bytes_[i]; }

  // Constant-time equality.
  friend bool operator==(const Secret& a, const Secret& b) noexcept { return constant_time_equal(a.view(), b.view()); }

 private:
  std::array<std::uint8_t, N> bytes_;
};

using Secret32 = Secret<32>;

// A byte vector whose whole storage is wiped when it is released, replaced or moved from.
struct WipingBytes {
  std::vector<std::uint8_t> bytes;

  WipingBytes() = default;
  explicit WipingBytes(std::vector<std::uint8_t> b) noexcept : bytes(std::move(b)) {}
  WipingBytes(WipingBytes&& other) noexcept : bytes(std::move(other.bytes)) {}
  WipingBytes& operator=(WipingBytes&& other) noexcept {
    if (this != &other) {
      secure_wipe(bytes);
      bytes = std::move(other.bytes);
    }
    return *this;
  }
  ~WipingBytes() { secure_wipe(bytes); }
};

}  // namespace zadazi::crypto
