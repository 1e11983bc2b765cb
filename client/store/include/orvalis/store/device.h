// The account's own device record as the store keeps it in its device row, and the device part of the store
// contract. Private keys, the ADV secret and the registration material of a mobile session binding wipe
// themselves when released.
#pragma once

#include <zadazi/binary/jid.h>
#include <zadazi/crypto/secret.h>

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "orvalis/store/database_stats.h"
#include "orvalis/store/types.h"

namespace orvalis::store {

// Bytes of any length that are overwritten with zeros when released or replaced.
class SecretBytes {
 public:
  SecretBytes() = default;
  explicit SecretBytes(std::vector<std::uint8_t> bytes) noexcept : bytes_(std::move(bytes)) {}
  SecretBytes(const SecretBytes&) = default;
  SecretBytes(SecretBytes&& other) noexcept : bytes_(std::move(other.bytes_)) { other.bytes_.clear(); }
  SecretBytes& operator=(const SecretBytes& other) {
    if (this != &other) {
      wipe();
      bytes_ = other.bytes_;
    }
    return *this;
  }
  SecretBytes& operator=(SecretBytes&& other) noexcept {
    if (this != &other) {
      wipe();
      bytes_ = std::move(other.bytes_);
      other.bytes_.clear();
    }
    return *this;
  }
  ~SecretBytes() { wipe(); }

  void wipe() noexcept {
    zadazi::crypto::secure_wipe(bytes_);
    bytes_.clear();
  }
  [[nodiscard]] std::span<const std::uint8_t> span() const noexcept { return bytes_; }
  [[nodiscard]] std::size_t size() const noexcept { return bytes_.size(); }
  [[nodiscard]] bool empty() const noexcept { return bytes_.empty(); }

  friend bool operator==(const SecretBytes& a, const SecretBytes& b) noexcept { return a.bytes_ == b.bytes_; }

 private:
  std::vector<std::uint8_t> bytes_;
};

// A Curve25519 key pair; the stored form is the private key, then the public key (32 bytes each).
struct KeyPair {
  zadazi::crypto::Secret<32> private_key;
  std::array<std::uint8_t, 32> public_key{};

  friend bool operator==(const KeyPair&, const KeyPair&) = default;
};

// One certificate of the cached server chain: its key and two numbers of its details, kept unchanged.
struct ServerCertificate {
  std::array<std::uint8_t, 32> key{};
  std::uint64_t first = 0;
  std::uint64_t second = 0;

  friend bool operator==(const ServerCertificate&, const ServerCertificate&) = default;
};

struct ServerCertChain {
  ServerCertificate intermediate;
  ServerCertificate leaf;
  bool flag = false;

  friend bool operator==(const ServerCertChain&, const ServerCertChain&) = default;
};

// The expiry the server announced for a client version.
struct ServerClientExpiration {
  std::int64_t expires_at = 0;
  std::array<std::uint32_t, 3> version{};

  friend bool operator==(const ServerClientExpiration&, const ServerClientExpiration&) = default;
};

enum class BindingPlatform : std::uint8_t { Android, AndroidBusiness, Ios, IosBusiness };
enum class BindingRole : std::uint8_t { Primary };

inline constexpr std::size_t kCredentialBytesMax = 65536;

// The binding of the device to a mobile registration, present only when the account runs as a mobile
// primary. `identity_hash` names the identity and Noise keys it was made for.
struct MobileSessionBinding {
  std::uint32_t schema_version = 1;
  std::array<std::uint8_t, 32> environment_hash{};
  std::array<std::uint8_t, 32> identity_hash{};
  BindingPlatform platform = BindingPlatform::Android;
  BindingRole role = BindingRole::Primary;
  SecretBytes registration_context;                    // at most 65536 bytes
  std::optional<SecretBytes> registration_checkpoint;  // 1 to 65536 bytes when present
  std::optional<SecretBytes> primary_state;            // 1 to 65536 bytes when present

  friend bool operator==(const MobileSessionBinding&, const MobileSessionBinding&) = default;
};

// What the device row holds of the account's device. Members the row does not hold (client properties,
// in-memory state) belong to the persistence manager's record around this one.
struct Device {
  std::optional<zadazi::binary::Jid> lid;
  std::optional<zadazi::binary::Jid> pn;
  std::uint32_t registration_id = 0;
  KeyPair noise_key;
  KeyPair identity_key;
  KeyPair signed_pre_key;
  std::uint32_t signed_pre_key_id = 0;
  std::array<std::uint8_t, 64> signed_pre_key_signature{};
  zadazi::crypto::Secret<32> adv_secret_key;
  // The encoded signed device identity; a stored one that does not decode fails the load.
  std::optional<Bytes> account;
  std::string push_name;
  std::uint32_t app_version_primary = 0;
  std::uint32_t app_version_secondary = 0;
  std::uint32_t app_version_tertiary = 0;
  std::int64_t app_version_last_fetched_ms = 0;
  std::optional<Bytes> edge_routing_info;
  std::optional<std::string> props_hash;
  std::uint32_t next_pre_key_id = 0;  // 0: not yet known
  std::optional<Bytes> nct_salt;
  bool server_has_prekeys = false;
  std::optional<ServerCertChain> server_cert_chain;
  std::uint32_t login_counter = 0;
  std::uint32_t first_unupload_pre_key_id = 0;
  bool lid_migrated = false;
  std::int64_t last_signed_pre_key_rotation_ms = 0;
  bool read_receipts_disabled = false;
  std::optional<ServerClientExpiration> server_client_expiration;
  // The encoded status-privacy action; one that does not decode loads as absent.
  std::optional<Bytes> status_privacy;
  std::shared_ptr<const MobileSessionBinding> mobile_session_binding;

  friend bool operator==(const Device& a, const Device& b);
};

// Slots in the contract's order. Slots 0 to 4 act on the store's own device row, the last three on the
// whole database file.
class DeviceBackend {
 public:
  virtual ~DeviceBackend() = default;

  // Writes every column over the row (creating it); a binding that does not fit the device stops the save.
  virtual StoreTask<void> save_device_data(const Device& device) const = 0;
  // Fails with StoreError::InvalidConfig unless a backend can initialise a mobile device atomically.
  virtual StoreTask<void> initialize_mobile_device() const;
  // Absent when the row does not exist; a row whose keys or binding do not check fails.
  virtual StoreTask<std::optional<Device>> load_device_data() const = 0;
  virtual StoreTask<bool> device_exists() const = 0;
  // Inserts `fresh`, a new identity the persistence layer made, as the store's row and answers its id; fails
  // when the row exists. The store stores the keys it is given and makes none.
  virtual StoreTask<std::int32_t> create_new_device(const Device& fresh) const = 0;
  virtual StoreTask<void> create_snapshot(std::string_view name, std::optional<std::string_view> metadata) const = 0;
  virtual StoreTask<DatabaseStats> database_stats() const = 0;
  virtual StoreTask<void> maintenance() const = 0;
};

}  // namespace orvalis::store
