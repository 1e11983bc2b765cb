// The stand-in's own primitives, straight over OpenSSL (SHA-256, HMAC, HKDF, X25519, AES-256-GCM, MD5,
// random bytes) plus XEdDSA through the curve library's public interface. Nothing here is shared with the
// client's handshake or socket code. Private keys wipe themselves.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace velmora_test::chat_server {

using Bytes = std::vector<std::uint8_t>;
using Key32 = std::array<std::uint8_t, 32>;
using Signature64 = std::array<std::uint8_t, 64>;

// 32 secret bytes, overwritten with zeros when released.
class Secret32 {
 public:
  Secret32() { bytes_.fill(0); }
  explicit Secret32(std::span<const std::uint8_t, 32> bytes);
  Secret32(const Secret32& other) : Secret32(std::span<const std::uint8_t, 32>(other.bytes_)) {}
  Secret32& operator=(const Secret32& other);
  ~Secret32();
  [[nodiscard]] std::span<const std::uint8_t, 32> span() const { return bytes_; }
  [[nodiscard]] std::span<std::uint8_t, 32> mutable_span() { return bytes_; }
  [[nodiscard]] const std::uint8_t* data() const { return bytes_.data(); }

 private:
  Key32 bytes_;
};

struct KeyPair {
  Secret32 private_key;
  Key32 public_key{};

  [[nodiscard]] static KeyPair generate();
  // The pair of a given private key (clamped as X25519 does).
  [[nodiscard]] static KeyPair from_private(std::span<const std::uint8_t, 32> private_key);
};

// X25519; none for an all-zero result (a low-order peer key).
[[nodiscard]] std::optional<Secret32> x25519(const Secret32& private_key, std::span<const std::uint8_t, 32> peer);

[[nodiscard]] Key32 sha256(std::span<const std::uint8_t> a, std::span<const std::uint8_t> b = {});
[[nodiscard]] std::array<std::uint8_t, 16> md5(std::span<const std::uint8_t> data);
// RFC 5869 with salt `chaining_key`, no info, 64 bytes of output cut in two.
[[nodiscard]] std::pair<Secret32, Secret32> hkdf2(std::span<const std::uint8_t, 32> chaining_key,
                                                  std::span<const std::uint8_t> input_key_material);

// RFC 5869, `n` bytes; an empty salt is 32 zero bytes.
[[nodiscard]] Bytes hkdf_sha256(std::span<const std::uint8_t> salt, std::span<const std::uint8_t> input_key_material,
                                std::span<const std::uint8_t> info, std::size_t n);

// AES-256-GCM with the 12-byte nonce of 4 zero bytes and the 64-bit big-endian counter.
[[nodiscard]] Bytes gcm_seal(std::span<const std::uint8_t, 32> key, std::uint64_t counter,
                             std::span<const std::uint8_t> ad, std::span<const std::uint8_t> plaintext);
[[nodiscard]] std::optional<Bytes> gcm_open(std::span<const std::uint8_t, 32> key, std::uint64_t counter,
                                            std::span<const std::uint8_t> ad, std::span<const std::uint8_t> sealed);

[[nodiscard]] Bytes random_bytes(std::size_t n);

[[nodiscard]] Signature64 xeddsa_sign(const Secret32& private_key, std::span<const std::uint8_t> message);
[[nodiscard]] bool xeddsa_verify(std::span<const std::uint8_t, 32> public_key, std::span<const std::uint8_t> message,
                                 std::span<const std::uint8_t> signature);

[[nodiscard]] std::string to_hex(std::span<const std::uint8_t> bytes);
// Lower or upper case; none for odd lengths and other characters.
[[nodiscard]] std::optional<Bytes> from_hex(std::string_view hex);
[[nodiscard]] inline Bytes to_bytes(std::string_view s) { return Bytes(s.begin(), s.end()); }

}  // namespace velmora_test::chat_server
