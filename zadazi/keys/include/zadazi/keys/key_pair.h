// Curve25519 key pairs, pre-key bundles and the platform record a new device starts with. A KeyPair owns
// its private half and overwrites it with zeros when released.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "zadazi/crypto/random.h"
#include "zadazi/crypto/wipe.h"
#include "zadazi/keys/error.h"

namespace zadazi::keys {

inline constexpr std::uint8_t kDjbKeyType = 0x05;

// The Montgomery u-coordinate; serialised as 33 bytes: the type byte 0x05, then the key.
struct PublicKey {
  std::array<std::uint8_t, 32> bytes{};

  [[nodiscard]] std::array<std::uint8_t, 33> serialize() const noexcept;
  friend bool operator==(const PublicKey&, const PublicKey&) = default;
};

// A clamped Curve25519 scalar; wiped when released.
class PrivateKey {
 public:
  PrivateKey() = default;
  explicit PrivateKey(std::span<const std::uint8_t, 32> bytes) noexcept : bytes_(bytes) {}

  [[nodiscard]] PublicKey public_key() const noexcept;
  [[nodiscard]] std::span<const std::uint8_t, 32> bytes() const noexcept { return bytes_.span(); }

 private:
  crypto::SecretArray<32> bytes_;
};

// The public key followed by the private key.
struct KeyPair {
  PublicKey public_key;
  PrivateKey private_key;

  // Draws 32 bytes (eight words) from the generator, clamps them and derives the public key.
  [[nodiscard]] static KeyPair generate(crypto::ChaChaRng& rng) noexcept;
};

struct OneTimePreKey {
  std::uint32_t id = 0;
  PublicKey key;
  friend bool operator==(const OneTimePreKey&, const OneTimePreKey&) = default;
};

// The keys fetched for opening a session with another device. The signature is not verified here: the
// caller checks the signed pre-key against the identity key.
class PreKeyBundle {
 public:
  static constexpr std::size_t kSignatureLength = 64;

  [[nodiscard]] static std::expected<PreKeyBundle, SignalProtocolError> create(
      std::uint32_t registration_id, std::uint32_t device_id, std::optional<OneTimePreKey> pre_key,
      std::uint32_t signed_pre_key_id, PublicKey signed_pre_key, std::vector<std::uint8_t>&& signature,
      PublicKey identity_key);

  [[nodiscard]] std::uint32_t registration_id() const noexcept { return registration_id_; }
  [[nodiscard]] std::uint32_t device_id() const noexcept { return device_id_; }
  [[nodiscard]] const std::optional<OneTimePreKey>& pre_key() const noexcept { return pre_key_; }
  [[nodiscard]] std::uint32_t signed_pre_key_id() const noexcept { return signed_pre_key_id_; }
  [[nodiscard]] const PublicKey& signed_pre_key() const noexcept { return signed_pre_key_; }
  [[nodiscard]] const std::vector<std::uint8_t>& signature() const noexcept { return signature_; }
  [[nodiscard]] const PublicKey& identity_key() const noexcept { return identity_key_; }
  // Further parts the engine may fill in later; empty as constructed here.
  [[nodiscard]] const std::vector<std::uint8_t>& extension() const noexcept { return extension_; }

 private:
  PreKeyBundle() = default;

  std::uint32_t registration_id_ = 0;
  std::uint32_t device_id_ = 0;
  std::optional<OneTimePreKey> pre_key_;
  std::uint32_t signed_pre_key_id_ = 0;
  PublicKey signed_pre_key_;
  std::vector<std::uint8_t> signature_;
  PublicKey identity_key_;
  std::vector<std::uint8_t> extension_;
};

// The platform record of the local device, read by the login payload builder.
struct PlatformInfo {
  std::string device_kind;
  std::string version;
  std::vector<std::uint8_t> extra;
  std::string language;
  std::string country;
  std::optional<std::string> optional_text;
  std::optional<std::uint32_t> optional_number;
  std::uint32_t platform_code = 0;

  [[nodiscard]] static PlatformInfo desktop_default();
  friend bool operator==(const PlatformInfo&, const PlatformInfo&) = default;
};

}  // namespace zadazi::keys
