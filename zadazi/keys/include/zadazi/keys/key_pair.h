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

#include "zadazi/libsignal/curve/keys.h"
#include "zadazi/libsignal/protocol/error.h"

namespace zadazi::libsignal::protocol {
struct PreKeyBundle;
}

namespace zadazi::keys {

using libsignal::protocol::SignalProtocolError;

// The key family is the curve library's: a public key (32 bytes, serialised as 0x05 and the key), a
// clamped private key that wipes itself, and a key pair holding the public key, then the private key.
using libsignal::curve::KeyPair;
using libsignal::curve::PrivateKey;
using libsignal::curve::PublicKey;
inline constexpr std::uint8_t kDjbKeyType = libsignal::curve::kKeyTypeDjb;

struct OneTimePreKey {
  std::uint32_t id = 0;
  PublicKey key;
  friend bool operator==(const OneTimePreKey&, const OneTimePreKey&) = default;
};

// What this client had stored for a requested primary device when its bundle arrived.
struct StoredPrimaryIdentity {
  enum class State : std::uint8_t { NotNoted, NotedAbsent, NotedPresent } state = State::NotNoted;
  std::array<std::uint8_t, 32> key{};  // NotedPresent only
  friend bool operator==(const StoredPrimaryIdentity&, const StoredPrimaryIdentity&) = default;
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

  // For a companion: the account identity key its device identity was verified against.
  [[nodiscard]] const std::optional<std::array<std::uint8_t, 32>>& account_identity_key() const noexcept {
    return account_identity_key_;
  }
  // Whether that key came from this client's trusted primary identities (false) or only from the reply
  // itself (true): then the check proved self-consistency, and the key may be trusted on first use only.
  [[nodiscard]] bool account_identity_first_use() const noexcept { return account_identity_first_use_; }
  void set_account_identity_key(const std::array<std::uint8_t, 32>& key, bool first_use = false) noexcept {
    account_identity_key_ = key;
    account_identity_first_use_ = first_use;
  }
  [[nodiscard]] const StoredPrimaryIdentity& stored_primary_identity() const noexcept { return stored_primary_; }
  void note_stored_primary_identity(const std::optional<std::array<std::uint8_t, 32>>& stored) noexcept {
    stored_primary_ = stored ? StoredPrimaryIdentity{StoredPrimaryIdentity::State::NotedPresent, *stored}
                             : StoredPrimaryIdentity{StoredPrimaryIdentity::State::NotedAbsent, {}};
  }
  // The two annotations under the names the session build reads them by: the primary identity held when
  // the bundle was fetched, and the identity that authenticated a companion's bundle.
  [[nodiscard]] const StoredPrimaryIdentity& primary_identity_at_fetch() const noexcept { return stored_primary_; }
  [[nodiscard]] const std::optional<std::array<std::uint8_t, 32>>& authenticating_primary_identity() const noexcept {
    return account_identity_key_;
  }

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
  std::optional<std::array<std::uint8_t, 32>> account_identity_key_;
  bool account_identity_first_use_ = false;
  StoredPrimaryIdentity stored_primary_;
};

// The bundle in the form the Signal engine opens a session from.
[[nodiscard]] libsignal::protocol::PreKeyBundle engine_bundle(const PreKeyBundle& bundle);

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
