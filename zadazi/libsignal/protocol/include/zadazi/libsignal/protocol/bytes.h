// Byte types of the Signal engine: plain byte strings, fixed keys, and secrets that wipe themselves.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

namespace zadazi::libsignal {

using Bytes = std::vector<std::uint8_t>;
using ByteView = std::span<const std::uint8_t>;
using Key32 = std::array<std::uint8_t, 32>;

// Overwrites memory with zeros in a way the optimiser keeps.
void secure_wipe(void* data, std::size_t size) noexcept;
inline void secure_wipe(std::span<std::uint8_t> s) noexcept { secure_wipe(s.data(), s.size()); }
// Wipes the whole allocated storage of a vector, then clears it.
void secure_wipe(Bytes& v) noexcept;

// Constant-time equality of two byte strings of the same length (false on different lengths).
[[nodiscard]] bool constant_time_equal(ByteView a, ByteView b) noexcept;

// A fixed-size secret that is overwritten with zeros when it is released or replaced.
template <std::size_t N>
class Secret {
 public:
  Secret() noexcept { bytes_.fill(0); }
  explicit Secret(const std::array<std::uint8_t, N>& b) noexcept : bytes_(b) {}
  explicit Secret(ByteView b) noexcept {
    bytes_.fill(0);
    for (std::size_t i = 0; i < N && i < b.size(); ++i) bytes_[i] = b[i];
  }
  Secret(const Secret& o) noexcept : bytes_(o.bytes_) {}
  Secret& operator=(const Secret& o) noexcept {
    bytes_ = o.bytes_;
    return *this;
  }
  ~Secret() { secure_wipe(bytes_.data(), N); }

  [[nodiscard]] std::uint8_t* data() noexcept { return bytes_.data(); }
  [[nodiscard]] const std::uint8_t* data() const noexcept { return bytes_.data(); }
  [[nodiscard]] static constexpr std::size_t size() noexcept { return N; }
  [[nodiscard]] ByteView view() const noexcept { return {bytes_.data(), N}; }
  [[nodiscard]] std::span<std::uint8_t, N> span() noexcept { return std::span<std::uint8_t, N>(bytes_); }
  [[nodiscard]] const std::array<std::uint8_t, N>& array() const noexcept { return bytes_; }
  [[nodiscard]] std::uint8_t operator[](std::size_t i) const noexcept { return bytes_[i]; }
  [[nodiscard]] bool equals(const Secret& o) const noexcept { return constant_time_equal(view(), o.view()); }
  void wipe() noexcept { secure_wipe(bytes_.data(), N); }

 private:
  std::array<std::uint8_t, N> bytes_;
};

using Secret32 = Secret<32>;

// A byte vector that wipes its storage when released (for plaintexts held by the engine).
struct WipingBytes {
  Bytes bytes;
  WipingBytes() = default;
  explicit WipingBytes(Bytes b) : bytes(std::move(b)) {}
  WipingBytes(WipingBytes&&) noexcept = default;
  WipingBytes& operator=(WipingBytes&& o) noexcept {
    if (this != &o) {
      secure_wipe(bytes);
      bytes = std::move(o.bytes);
    }
    return *this;
  }
  ~WipingBytes() { secure_wipe(bytes); }
};

// An immutable shared byte string whose storage is wiped when the last holder lets go (stored
// encodings of states hold keys).
[[nodiscard]] std::shared_ptr<const Bytes> make_wiping_shared(Bytes bytes);

// Source of cryptographically secure random bytes; fill reports false on failure.
class RandomSource {
 public:
  virtual ~RandomSource() = default;
  [[nodiscard]] virtual bool fill(std::span<std::uint8_t> out) = 0;
};

// The operating system's generator.
[[nodiscard]] RandomSource& os_random();

}  // namespace zadazi::libsignal
