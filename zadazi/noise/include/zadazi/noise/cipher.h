// AES-256-GCM with the Noise nonce (8 zero bytes, then a 32-bit big-endian counter). The key is
// wiped when the cipher is released. One cipher is used by one caller at a time.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <memory>
#include <span>
#include <vector>

#include "zadazi/noise/errors.h"

namespace zadazi::noise {

inline constexpr size_t kGcmTagSize = 16;

class GcmCipher {
 public:
  explicit GcmCipher(std::span<const uint8_t, 32> key);
  ~GcmCipher();
  GcmCipher(GcmCipher&&) noexcept;
  GcmCipher& operator=(GcmCipher&&) noexcept;
  GcmCipher(const GcmCipher&) = delete;
  GcmCipher& operator=(const GcmCipher&) = delete;

  static std::array<uint8_t, 12> nonce(uint32_t counter);

  // Appends ciphertext || tag to out.
  [[nodiscard]] std::expected<void, CryptoError> seal_append(uint32_t counter, std::span<const uint8_t> ad,
                                                                 std::span<const uint8_t> plaintext,
                                                                 std::vector<uint8_t>& out) const;
  // Encrypts `plaintext` into `out` (the same size; it may be the same bytes) and writes the tag into tag.
  [[nodiscard]] std::expected<void, CryptoError> seal_to(uint32_t counter, std::span<const uint8_t> ad,
                                                             std::span<const uint8_t> plaintext, std::span<uint8_t> out,
                                                             std::span<uint8_t, kGcmTagSize> tag) const;
  // Encrypts bytes in place and writes the tag into tag.
  [[nodiscard]] std::expected<void, CryptoError> seal_in_place(uint32_t counter, std::span<const uint8_t> ad,
                                                                   std::span<uint8_t> bytes,
                                                                   std::span<uint8_t, kGcmTagSize> tag) const;
  [[nodiscard]] std::expected<std::vector<uint8_t>, CryptoError> open(uint32_t counter, std::span<const uint8_t> ad,
                                                                          std::span<const uint8_t> sealed) const;
  // Opens `sealed` into `out`, which holds sealed.size() - 16 bytes and may start where `sealed` does
  // (in place). On failure `out` is wiped.
  [[nodiscard]] std::expected<void, CryptoError> open_to(uint32_t counter, std::span<const uint8_t> ad,
                                                             std::span<const uint8_t> sealed,
                                                             std::span<uint8_t> out) const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace zadazi::noise
