// SHA-256 and HMAC-SHA256 over OpenSSL, with an HMAC state that restarts keyed after each MAC so that one
// key can authenticate a run of messages (chunks of a stream) without being set up again.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <span>
#include <string_view>

namespace zadazi::crypto {

using Digest32 = std::array<std::uint8_t, 32>;

class Sha256 {
 public:
  Sha256();
  Sha256(Sha256&&) noexcept;
  Sha256& operator=(Sha256&&) noexcept;
  ~Sha256();

  void update(std::span<const std::uint8_t> bytes);
  void update(std::string_view text);
  [[nodiscard]] Digest32 finalize();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

[[nodiscard]] Digest32 sha256(std::span<const std::uint8_t> bytes);

class HmacSha256 {
 public:
  explicit HmacSha256(std::span<const std::uint8_t> key);
  HmacSha256(HmacSha256&&) noexcept;
  HmacSha256& operator=(HmacSha256&&) noexcept;
  ~HmacSha256();

  void update(std::span<const std::uint8_t> bytes);
  // Finishes the MAC of everything fed since the last reset and restarts keyed and empty.
  [[nodiscard]] Digest32 finalize_reset();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

[[nodiscard]] Digest32 hmac_sha256(std::span<const std::uint8_t> key, std::span<const std::uint8_t> bytes);

}  // namespace zadazi::crypto
