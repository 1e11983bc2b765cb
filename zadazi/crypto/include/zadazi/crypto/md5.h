// MD5 (RFC 1321) for the two places that still need it: the build hash of the registration payload and the
// 24-bit key of the LID to phone-number cache. Not for anything that must resist collisions.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace zadazi::crypto {

class Md5 {
 public:
  Md5() noexcept;

  void update(std::span<const std::uint8_t> bytes) noexcept;
  void update(std::string_view text) noexcept;
  // The digest of everything fed; the hasher is spent afterwards.
  [[nodiscard]] std::array<std::uint8_t, 16> finalize() noexcept;

  [[nodiscard]] std::uint64_t total() const noexcept { return total_; }

 private:
  void compress(const std::uint8_t* block) noexcept;

  std::array<std::uint8_t, 64> block_{};
  std::array<std::uint32_t, 4> state_;
  std::uint64_t total_ = 0;
  std::size_t buffered_ = 0;
};

// The version text "{}.{}.{}" of the registration build hash (a missing number counts as 0).
[[nodiscard]] std::string build_hash_text(std::span<const std::uint32_t> version);
// MD5 of the version text.
[[nodiscard]] std::array<std::uint8_t, 16> build_hash(std::span<const std::uint32_t> version);

// First three MD5 bytes of `text` followed by "WA_ADD_NOTIF".
[[nodiscard]] std::array<std::uint8_t, 3> add_notification_key(std::string_view text);
// The same three bytes as the cache's 24-bit number.
[[nodiscard]] std::uint32_t add_notification_key_number(std::string_view text);

}  // namespace zadazi::crypto
