#include "orvalis/persistence/device_command.h"

#include <gtest/gtest.h>
#include <zadazi/libsignal/curve/keys.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <new>

#include "orvalis/store/mobile_session.h"

namespace orvalis::persistence {
namespace {

store::Bytes bytes_of(std::initializer_list<std::uint8_t> b) {
  return store::Bytes::from_vector(std::vector<std::uint8_t>(b));
}

TEST(NewDevice, KeysAreFreshAndTheSignedPreKeyIsSigned) {
  const store::Device a = new_device(1234);
  const store::Device b = new_device(1234);
  EXPECT_NE(a.identity_key.public_key, b.identity_key.public_key);
  EXPECT_NE(a.noise_key.public_key, a.identity_key.public_key);
  EXPECT_GE(a.registration_id, 1u);
  EXPECT_LE(a.registration_id, 2147483647u);
  EXPECT_EQ(a.signed_pre_key_id, 1u);
  EXPECT_EQ(a.next_pre_key_id, 1u);
  EXPECT_EQ(a.first_unupload_pre_key_id, 0u);
  EXPECT_EQ(a.app_version_primary, 2u);
  EXPECT_EQ(a.app_version_secondary, 3000u);
  EXPECT_EQ(a.app_version_tertiary, 1054751086u);
  EXPECT_EQ(a.last_signed_pre_key_rotation_ms, 1234);
  const zadazi::libsignal::curve::PublicKey identity(a.identity_key.public_key);
  const zadazi::libsignal::curve::PublicKey spk(a.signed_pre_key.public_key);
  EXPECT_TRUE(identity.verify_signature(spk.serialize(), a.signed_pre_key_signature));
  // The stored public key is the one the private key gives.
  const auto derived = zadazi::libsignal::curve::KeyPair::from_private(a.identity_key.private_key.span());
  EXPECT_EQ(derived.public_key.bytes(), a.identity_key.public_key);
}

struct SaltCase {
  const char* name;
  std::vector<DeviceCommand> before;
  std::optional<store::Bytes> start;
  store::Bytes offered;
  std::optional<store::Bytes> expected;
};

TEST(DeviceCommands, HistorySaltOnlyFillsAnUnpinnedAbsentSalt) {
  const auto salt = bytes_of({1, 2, 3});
  const auto other = bytes_of({9});
  std::vector<SaltCase> cases;
  cases.push_back({"absent, unpinned", {}, std::nullopt, salt, salt});
  cases.push_back({"empty bytes", {}, std::nullopt, store::Bytes(), std::nullopt});
  cases.push_back({"already present", {}, other, salt, other});
  cases.push_back({"after an explicit store", {cmd::SetNctSalt{other}}, std::nullopt, salt, other});
  cases.push_back({"after an explicit removal", {cmd::SetNctSalt{std::nullopt}}, std::nullopt, salt, std::nullopt});
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    DeviceRecord d;
    d.row.nct_salt = c.start;
    for (auto& before : c.before) apply_command(d, std::move(before), 0);
    apply_command(d, cmd::SetNctSaltIfAbsent{c.offered}, 0);
    EXPECT_EQ(d.row.nct_salt, c.expected);
  }
}

TEST(DeviceCommands, ExplicitSaltRemovalClearsAndPins) {
  DeviceRecord d;
  d.row.nct_salt = bytes_of({4});
  apply_command(d, cmd::SetNctSalt{std::nullopt}, 0);
  EXPECT_FALSE(d.row.nct_salt);
  EXPECT_TRUE(d.nct_salt_pinned);
}

TEST(DeviceCommands, LoginCounterSaturates) {
  DeviceRecord d;
  d.row.login_counter = 2147483646;
  apply_command(d, cmd::IncrementLoginCounter{}, 0);
  EXPECT_EQ(d.row.login_counter, 2147483647u);
  apply_command(d, cmd::IncrementLoginCounter{}, 0);
  EXPECT_EQ(d.row.login_counter, 2147483647u);
}

TEST(DeviceCommands, PropsOverrideCopiesSharedPropertiesAndKeepsAbsentFields) {
  DeviceRecord d;
  auto initial = std::make_shared<DeviceProps>();
  initial->os = "Linux";
  initial->platform_type = 7;
  initial->version = AppVersion{1, 2, 3, {}, {}};
  d.props = initial;
  const DeviceRecord snapshot = d;  // shares props
  DevicePropsOverride o;
  o.require_full_sync = true;
  apply_command(d, cmd::ApplyPropsOverride{o}, 0);
  EXPECT_EQ(snapshot.props->require_full_sync, std::nullopt);
  EXPECT_EQ(d.props->require_full_sync, true);
  EXPECT_EQ(d.props->os, "Linux");
  EXPECT_EQ(d.props->platform_type, 7u);
  EXPECT_EQ(d.props->version, (AppVersion{1, 2, 3, {}, {}}));
  EXPECT_FALSE(d.props->history_sync_config);
  EXPECT_NE(d.props.get(), snapshot.props.get());
}

TEST(DeviceCommands, ClearingCommandsLeaveFieldsAbsent) {
  DeviceRecord d;
  d.row.account = bytes_of({1});
  apply_command(d, cmd::SetAccount{std::nullopt}, 0);
  EXPECT_FALSE(d.row.account);
  apply_command(d, cmd::ClearServerCertChain{}, 0);
  EXPECT_FALSE(d.row.server_cert_chain);
  apply_command(d, cmd::SetServerCertChain{store::ServerCertChain{}}, 0);
  EXPECT_TRUE(d.row.server_cert_chain);
  apply_command(d, cmd::ClearServerCertChain{}, 0);
  EXPECT_FALSE(d.row.server_cert_chain);
}

TEST(DeviceCommands, AppVersionIsStampedWithTheClock) {
  DeviceRecord d;
  apply_command(d, cmd::SetAppVersion{2, 3001, 5}, 987654);
  EXPECT_EQ(d.row.app_version_secondary, 3001u);
  EXPECT_EQ(d.row.app_version_tertiary, 5u);
  EXPECT_EQ(d.row.app_version_last_fetched_ms, 987654);
}

TEST(DeviceCommands, OnlyAddressAndAccountChangesWaitForASave) {
  EXPECT_TRUE(changes_identity(cmd::SetPn{}));
  EXPECT_TRUE(changes_identity(cmd::SetLid{}));
  EXPECT_TRUE(changes_identity(cmd::SetAccount{}));
  EXPECT_FALSE(changes_identity(cmd::SetPushName{}));
  EXPECT_FALSE(changes_identity(cmd::SetMobileSession{}));
}

TEST(DeviceCommands, RotationLeavesNoByteOfThePreviousPrivateKey) {
  DeviceRecord d;
  d.row = new_device(0);
  const auto old_private = d.row.signed_pre_key.private_key.array();
  const store::Device fresh = new_device(0);
  cmd::RotateSignedPreKey rotate{fresh.signed_pre_key, 2, 5000, fresh.signed_pre_key_signature};
  apply_command(d, std::move(rotate), 0);
  EXPECT_EQ(d.row.signed_pre_key, fresh.signed_pre_key);
  EXPECT_EQ(d.row.signed_pre_key_id, 2u);
  EXPECT_EQ(d.row.last_signed_pre_key_rotation_ms, 5000);
  const auto* raw = reinterpret_cast<const std::uint8_t*>(&d);
  const auto* end = raw + sizeof(DeviceRecord);
  EXPECT_EQ(std::search(raw, end, old_private.begin(), old_private.end()), end);
}

// A released copy of a record (a snapshot) leaves none of its key material behind in its storage.
// A binding made for the device's own keys, changed by `change`, and the device changed by `alter`.
struct BindingCase {
  const char* name;
  std::function<void(store::MobileSessionBinding&)> change;
  std::function<void(DeviceRecord&)> alter;  // applied before the hash is made
  bool init = false;
  std::optional<zadazi::binary::Jid> pn{}, lid{};
  std::string error{};  // empty: passes
};

TEST(DeviceCommands, AMobileSessionIsCheckedAgainstTheDeviceKeysBeforeItIsSet) {
  using zadazi::binary::Jid;
  using zadazi::binary::JidServer;
  const auto none = [](auto&) {};
  const std::vector<BindingCase> cases = {
      {"fits", none, none},
      {"context of 65536 bytes",
       [](auto& b) { b.registration_context = store::SecretBytes(std::vector<std::uint8_t>(65536)); }, none},
      {"context of 65537 bytes",
       [](auto& b) { b.registration_context = store::SecretBytes(std::vector<std::uint8_t>(65537)); },
       none,
       false,
       {},
       {},
       "invalid mobile session binding"},
      {"empty checkpoint",
       [](auto& b) { b.registration_checkpoint = store::SecretBytes(); },
       none,
       false,
       {},
       {},
       "invalid mobile session binding"},
      {"schema 2", [](auto& b) { b.schema_version = 2; }, none, false, {}, {}, "invalid mobile session binding"},
      {"made for other keys",
       [](auto& b) { b.identity_hash.fill(1); },
       none,
       false,
       {},
       {},
       "mobile identity binding mismatch"},
      {"signed pre-key id 16777215", none, [](auto& d) { d.row.signed_pre_key_id = 16777215; }},
      {"signed pre-key id 16777216",
       none,
       [](auto& d) { d.row.signed_pre_key_id = 16777216; },
       false,
       {},
       {},
       "invalid mobile key identifiers"},
      {"registration id 0",
       none,
       [](auto& d) { d.row.registration_id = 0; },
       false,
       {},
       {},
       "invalid mobile key identifiers"},
      {"identity public key replaced",
       none,
       [](auto& d) { d.row.identity_key.public_key[0] ^= 1; },
       false,
       {},
       {},
       "mobile keypair mismatch"},
      {"signature damaged",
       none,
       [](auto& d) { d.row.signed_pre_key_signature[3] ^= 1; },
       false,
       {},
       {},
       "invalid mobile signed prekey signature"},
      {"init with plain addresses", none, none, true, Jid("15551230000", JidServer::Pn),
       Jid("987654321", JidServer::Lid)},
      {"init with a companion number", none, none, true, Jid("15551230000", JidServer::Pn, 0, 7), std::nullopt,
       "invalid canonical mobile primary identity"},
      {"init with a LID device", none, none, true, std::nullopt, Jid("987654321", JidServer::Lid, 0, 2),
       "invalid mobile LID identity"},
      {"init with a LID of letters", none, none, true, std::nullopt, Jid("98765a321", JidServer::Lid),
       "invalid mobile LID identity"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    DeviceRecord d;
    d.row = new_device(1);
    c.alter(d);
    store::MobileSessionBinding binding;
    binding.identity_hash = store::identity_binding_hash(d.row.identity_key, d.row.noise_key);
    c.change(binding);
    const DeviceCommand command = c.init ? DeviceCommand(cmd::InitMobileSession{binding, c.pn, c.lid})
                                         : DeviceCommand(cmd::SetMobileSession{binding});
    const auto checked = check_command(d, command);
    EXPECT_EQ(checked ? std::string() : checked.error().message(),
              c.error.empty() ? std::string() : "data validation failed: " + c.error);
  }
  EXPECT_TRUE(check_command(DeviceRecord{}, cmd::SetPushName{"x"}));  // other commands are not checked
}

TEST(DeviceRecordTest, ReleasedCopyWipesItsKeys) {
  DeviceRecord live;
  live.row = new_device(0);
  alignas(DeviceRecord) std::byte storage[sizeof(DeviceRecord)];
  auto* copy = new (storage) DeviceRecord(live);
  const auto offset_of = [&](const std::uint8_t* p) {
    return static_cast<std::size_t>(reinterpret_cast<const std::byte*>(p) - storage);
  };
  const std::size_t offsets[] = {
      offset_of(copy->row.identity_key.private_key.data()), offset_of(copy->row.noise_key.private_key.data()),
      offset_of(copy->row.signed_pre_key.private_key.data()), offset_of(copy->row.adv_secret_key.data())};
  for (std::size_t off : offsets) {
    EXPECT_TRUE(std::any_of(storage + off, storage + off + 32, [](std::byte b) { return b != std::byte{0}; }));
  }
  copy->~DeviceRecord();
  for (std::size_t off : offsets) {
    EXPECT_TRUE(std::all_of(storage + off, storage + off + 32, [](std::byte b) { return b == std::byte{0}; }))
        << "key at offset " << off;
  }
}

}  // namespace
}  // namespace orvalis::persistence
