// SHA-256 and HMAC-SHA256, with an HMAC state that restarts keyed after each MAC so that one key can
// authenticate a run of messages (chunks of a stream) without being set up again. Both are the engine's
// crypto library's, under the names the caches and streams use.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string_view>

#include "zadazi/libsignal/crypto/hash.h"

namespace zadazi::crypto {

using Digest32 = std::array<std::uint8_t, 32>;

class Sha256 {
 public:
  void update(std::span<const std::uint8_t> bytes) noexcept { hash_.update(bytes); }
  void update(std::string_view text) noexcept {
    hash_.update({reinterpret_cast<const std::uint8_t*>(text.data()), text.size()});
  }
  // Digest of everything fed so far; the object then starts over.
  [[nodiscard]] Digest32 finalize() noexcept { return hash_.finalize(); }

 private:
  libsignal::crypto::Sha256 hash_;
};

[[nodiscard]] inline Digest32 sha256(std::span<const std::uint8_t> bytes) noexcept {
  return libsignal::crypto::sha256(bytes);
}

class HmacSha256 {
 public:
  explicit HmacSha256(std::span<const std::uint8_t> key) noexcept : mac_(libsignal::crypto::Hmac::sha256(key)) {}

  void update(std::span<const std::uint8_t> bytes) noexcept { mac_.update(bytes); }
  // Finishes the MAC of everything fed since the last reset and restarts keyed and empty.
  [[nodiscard]] Digest32 finalize_reset() noexcept { return mac_.finalize(); }

 private:
  libsignal::crypto::Hmac mac_;
};

[[nodiscard]] inline Digest32 hmac_sha256(std::span<const std::uint8_t> key,
                                          std::span<const std::uint8_t> bytes) noexcept {
  HmacSha256 mac(key);
  mac.update(bytes);
  return mac.finalize_reset();
}

}  // namespace zadazi::crypto
