// The changes of the live device record, one validated command each. Applying a command never fails and
// never waits: whatever could reject a command is checked before it is built or applied.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <variant>

#include "orvalis/persistence/device_record.h"

namespace orvalis::persistence::cmd {

using zadazi::binary::Jid;

struct SetPn {
  std::optional<Jid> pn;
};
struct SetMobileSession {
  store::MobileSessionBinding binding;
};
struct InitMobileSession {
  store::MobileSessionBinding binding;
  std::optional<Jid> pn;
  std::optional<Jid> lid;
};
struct SetLid {
  std::optional<Jid> lid;
};
struct SetPushName {
  std::string name;
};
struct SetAccount {
  std::optional<store::Bytes> account;
};  // the encoded signed device identity
struct SetAppVersion {
  std::uint32_t primary = 0, secondary = 0, tertiary = 0;
};
struct ApplyPropsOverride {
  DevicePropsOverride props;
};
struct SetUserAgent {
  UserAgent user_agent;
};
struct SetPropsHash {
  std::optional<std::string> hash;
};
struct SetPreKeyWatermarks {
  std::uint32_t next_pre_key_id = 0, first_unupload_pre_key_id = 0;
};
struct SetAdvSecretKey {
  zadazi::crypto::Secret<32> key;
};
struct SetNctSalt {
  std::optional<store::Bytes> salt;
};
struct SetNctSaltIfAbsent {
  store::Bytes salt;
};
struct SetStatusPrivacy {
  store::Bytes encoded;
};
struct SetServerCertChain {
  store::ServerCertChain chain;
};
struct ClearServerCertChain {};
struct IncrementLoginCounter {};
struct SetLidMigrated {
  bool migrated = false;
};
struct SetServerClientExpiration {
  std::optional<store::ServerClientExpiration> expiration;
};
struct RotateSignedPreKey {
  store::KeyPair key;
  std::uint32_t id = 0;
  std::int64_t rotated_at_ms = 0;
  std::array<std::uint8_t, 64> signature{};
};
struct SetSignedPreKeyRotationTime {
  std::int64_t at_ms = 0;
};
struct SetReadReceiptsDisabled {
  bool disabled = false;
};

}  // namespace orvalis::persistence::cmd

namespace orvalis::persistence {

// The variant index is the command's tag.
using DeviceCommand =
    std::variant<cmd::SetPn, cmd::SetMobileSession, cmd::InitMobileSession, cmd::SetLid, cmd::SetPushName,
                 cmd::SetAccount, cmd::SetAppVersion, cmd::ApplyPropsOverride, cmd::SetUserAgent, cmd::SetPropsHash,
                 cmd::SetPreKeyWatermarks, cmd::SetAdvSecretKey, cmd::SetNctSalt, cmd::SetNctSaltIfAbsent,
                 cmd::SetStatusPrivacy, cmd::SetServerCertChain, cmd::ClearServerCertChain, cmd::IncrementLoginCounter,
                 cmd::SetLidMigrated, cmd::SetServerClientExpiration, cmd::RotateSignedPreKey,
                 cmd::SetSignedPreKeyRotationTime, cmd::SetReadReceiptsDisabled>;

// Changes `device` as the command says; `now_ms` (Unix milliseconds) stamps a new app version.
void apply_command(DeviceRecord& device, DeviceCommand command, std::int64_t now_ms);
// What a command must pass before it is applied to `device`: a command that sets a mobile session carries a
// binding that fits the device's keys, and its account addresses in their plain form. Other commands pass.
[[nodiscard]] store::StoreResult<void> check_command(const DeviceRecord& device, const DeviceCommand& command);

// Commands that change who the account is; they wait for a running save before they apply.
[[nodiscard]] bool changes_identity(const DeviceCommand& command) noexcept;

}  // namespace orvalis::persistence
