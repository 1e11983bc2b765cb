// A new device's key material and the payload it presents, read by the stand-in's own decoder: the
// registration of an unpaired device passes the service's checks (key type, signed pre-key signature,
// build hash), and a paired device's login names its phone number only when it reads as a number.
#include "velmora_test/chat_server/client_payload.h"

#include <gtest/gtest.h>
#include <orvalis/client/client_payload.h>
#include <orvalis/persistence/device_record.h>
#include <zadazi/libsignal/curve/keys.h>

namespace orvalis::pair {
namespace {

namespace stand_in = velmora_test::chat_server;

persistence::DeviceRecord fresh_record() {
  persistence::DeviceRecord record;
  record.row = persistence::new_device(1234);
  return record;
}

stand_in::ClientPayloadReport check(const persistence::DeviceRecord& record) {
  const auto payload = client::build_client_payload(record);
  stand_in::Key32 noise;
  std::copy(record.row.noise_key.public_key.begin(), record.row.noise_key.public_key.end(), noise.begin());
  return stand_in::check_client_payload(payload, noise);
}

TEST(NewDeviceTest, TwoDevicesShareNoKeyMaterialAndSignTheirPreKey) {
  const auto a = persistence::new_device(1234);
  const auto b = persistence::new_device(1234);
  EXPECT_NE(a.identity_key.public_key, b.identity_key.public_key);
  EXPECT_NE(a.signed_pre_key.public_key, b.signed_pre_key.public_key);
  EXPECT_NE(a.noise_key.public_key, b.noise_key.public_key);
  EXPECT_NE(a.adv_secret_key.array(), b.adv_secret_key.array());
  for (const auto* d : {&a, &b}) {
    EXPECT_EQ(d->signed_pre_key_id, 1u);
    EXPECT_GE(d->registration_id, 1u);
    EXPECT_LE(d->registration_id, 2147483647u);
    EXPECT_EQ(d->last_signed_pre_key_rotation_ms, 1234);
    EXPECT_FALSE(d->pn.has_value());
    const zadazi::libsignal::curve::PublicKey identity(d->identity_key.public_key);
    const zadazi::libsignal::curve::PublicKey spk(d->signed_pre_key.public_key);
    EXPECT_TRUE(identity.verify_signature(spk.serialize(), d->signed_pre_key_signature));
  }
}

TEST(ClientPayloadTest, UnpairedDeviceRegistrationPassesTheServiceChecks) {
  const auto record = fresh_record();
  const auto report = check(record);
  EXPECT_EQ(report.kind, stand_in::ClientPayloadReport::Kind::Registration) << report.summary();
  EXPECT_TRUE(report.ok()) << report.summary();
  EXPECT_EQ(report.registration_id, record.row.registration_id);
  EXPECT_EQ(report.signed_pre_key_id, 1u);
  EXPECT_EQ(report.identity_key,
            stand_in::Bytes(record.row.identity_key.public_key.begin(), record.row.identity_key.public_key.end()));
  // The build hash is the MD5 of "2.3000.1054751086".
  const std::string version = "2.3000.1054751086";
  const auto hash = stand_in::md5(std::span(reinterpret_cast<const std::uint8_t*>(version.data()), version.size()));
  EXPECT_EQ(report.build_hash, stand_in::Bytes(hash.begin(), hash.end()));
}

TEST(ClientPayloadTest, LoginNamesThePhoneNumberOnlyWhenItReadsAsOne) {
  struct Case {
    const char* user;
    std::optional<std::uint64_t> username;
  };
  const Case cases[] = {
      {"15551230000", 15551230000ull},
      {"+15551230000", 15551230000ull},
      {"18446744073709551615", UINT64_MAX},
      {"184467440737095516150", std::nullopt},  // 21 digits
      {"+", std::nullopt},
      {"-", std::nullopt},
      {"++1", std::nullopt},
      {"123abc", std::nullopt},
      {"-5", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.user);
    auto record = fresh_record();
    record.row.pn = zadazi::binary::Jid(c.user, zadazi::binary::JidServer::Pn);
    record.row.pn->device = 7;
    record.row.login_counter = 3;
    const auto report = check(record);
    EXPECT_EQ(report.username, c.username);
    if (!c.username) {
      // Without a number the payload is no login (nor a registration): the service refuses it.
      EXPECT_EQ(report.kind, stand_in::ClientPayloadReport::Kind::Neither) << report.summary();
      continue;
    }
    EXPECT_EQ(report.kind, stand_in::ClientPayloadReport::Kind::Login) << report.summary();
    EXPECT_EQ(report.device, 7u);
    EXPECT_EQ(report.login_counter, 3u);
  }
}

}  // namespace
}  // namespace orvalis::pair
