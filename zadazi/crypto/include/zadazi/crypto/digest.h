// SHA-256 and SHA-512 (incremental, copyable mid-states), HMAC-SHA256, the Signal symmetric chain step and
// HKDF-SHA256. An HMAC restarts keyed after each MAC, so one key authenticates a run of messages (chunks of
// a stream) without being set up again. MACs and derived keys are 32 bytes unless a length is given.
// Nothing here fails except `Hmac::new_by_name` on an unknown name and HKDF on an output longer than 8,160
// bytes.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <initializer_list>
#include <span>
#include <string_view>

#include "zadazi/crypto/errors.h"
#include "zadazi/crypto/secret.h"

namespace zadazi::crypto {

using Digest32 = std::array<std::uint8_t, 32>;
using Digest64 = std::array<std::uint8_t, 64>;

// Incremental SHA-256. Copying an object copies its mid-state. Wiped on release.
class Sha256 {
 public:
  Sha256() noexcept;
  Sha256(const Sha256&) noexcept = default;
  Sha256& operator=(const Sha256&) noexcept = default;
  ~Sha256();

  void update(ByteView data) noexcept;
  void update(std::string_view text) noexcept { update(as_bytes(text)); }
  // Digest of everything fed since construction or the last reset; the object then starts over.
  [[nodiscard]] Digest32 finalize() noexcept;
  void reset() noexcept;

 private:
  alignas(8) unsigned char state_[112];
};

// Incremental SHA-512. Copying an object copies its mid-state. Wiped on release.
class Sha512 {
 public:
  Sha512() noexcept;
  Sha512(const Sha512&) noexcept = default;
  Sha512& operator=(const Sha512&) noexcept = default;
  ~Sha512();

  void update(ByteView data) noexcept;
  [[nodiscard]] Digest64 finalize() noexcept;
  void reset() noexcept;

 private:
  alignas(8) unsigned char state_[216];
};

[[nodiscard]] Digest32 sha256(ByteView data) noexcept;
[[nodiscard]] Digest64 sha512(ByteView data) noexcept;

// HMAC-SHA256 in progress. Keeps the inner and outer starting states of its key, so `finalize` can start
// over under the same key. Wiped on release.
class Hmac {
 public:
  // The only name is "HmacSha256" (exact bytes); anything else is CipherInitError::UnknownAlgorithm.
  [[nodiscard]] static std::expected<Hmac, CipherInitError> new_by_name(std::string_view algorithm, ByteView key);
  [[nodiscard]] static Hmac sha256(ByteView key) noexcept;

  void update(ByteView data) noexcept;
  // MAC of everything fed since creation or the last finalize; the object is then back at its keyed start.
  [[nodiscard]] Digest32 finalize() noexcept;

 private:
  Hmac() noexcept = default;
  Sha256 inner_;
  Sha256 inner_start_;
  Sha256 outer_start_;
};

[[nodiscard]] Digest32 hmac_sha256(ByteView key, ByteView data) noexcept;
// HMAC-SHA256 of the concatenation of the parts (no separators). An empty list is the empty message.
[[nodiscard]] Digest32 hmac_sha256_concat(ByteView key, std::span<const ByteView> parts) noexcept;
[[nodiscard]] Digest32 hmac_sha256_concat(ByteView key, std::initializer_list<ByteView> parts) noexcept;
[[nodiscard]] Digest32 hmac_sha256_concat(ByteView key, ByteView first, ByteView second) noexcept;

struct ChainStep {
  Secret<32> message_key_seed;  // HMAC(chain key, 0x01)
  Secret<32> next_chain_key;    // HMAC(chain key, 0x02)
};
[[nodiscard]] ChainStep chain_key_step(std::span<const std::uint8_t, 32> chain_key) noexcept;

inline constexpr std::size_t kHkdfMaxOutput = 255 * 32;

// RFC 5869 with SHA-256. An output longer than 8,160 bytes fails with BackendFailed and is left untouched.
[[nodiscard]] std::expected<void, CryptoError> hkdf_sha256_with_salt(ByteView salt, ByteView input_key_material,
                                                                     ByteView info,
                                                                     std::span<std::uint8_t> output) noexcept;
// The same with a salt of 32 zero bytes, starting from the precomputed pad states of that key.
[[nodiscard]] std::expected<void, CryptoError> hkdf_sha256_zero_salt(ByteView input_key_material, ByteView info,
                                                                     std::span<std::uint8_t> output) noexcept;

// PBKDF2 with HMAC-SHA256 (RFC 8018), any output length; every iteration restarts from the key's
// precomputed pad states. Zero iterations is BadInput and leaves the output untouched.
[[nodiscard]] std::expected<void, CryptoError> pbkdf2_hmac_sha256(ByteView password, ByteView salt,
                                                                  std::uint32_t iterations,
                                                                  std::span<std::uint8_t> output) noexcept;

}  // namespace zadazi::crypto
