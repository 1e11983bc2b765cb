// A new device's key material and the payload it presents, read by the stand-in's own decoder: the
// registration of an unpaired device passes the service's checks (key type, signed pre-key signature,
// build hash), and a paired device's login names its phone number only when it reads as a number.
#include "velmora_test/chat_server/client_payload.h"

#include <gtest/gtest.h>
#include <orvalis/client/client_payload.h>
#include <orvalis/persistence/device_record.h>
#include <zadazi/libsignal/curve/keys.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>

#include "message_schema/client_payload.schema.h"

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

// protoc's reading of a payload, in its text form.
std::string protoc_decode(const std::vector<std::uint8_t>& payload) {
  const auto dir = std::filesystem::temp_directory_path() / ("payload_decode_" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  std::ofstream(dir / "in", std::ios::binary)
      .write(reinterpret_cast<const char*>(payload.data()), static_cast<std::streamsize>(payload.size()));
  const std::string cmd = std::string(ORVALIS_PROTOC) + " --decode=message_schema.ClientPayload -I" +
                          ORVALIS_PROTO_DIR + " client_payload.proto < " + (dir / "in").string() + " > " +
                          (dir / "out").string() + " 2>&1";
  const int rc = std::system(cmd.c_str());
  std::ifstream f(dir / "out");
  std::string text((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
  std::filesystem::remove_all(dir);
  EXPECT_EQ(rc, 0) << text;
  return text;
}

// The top-level line, or the line inside the named sub-message, protoc writes for a field.
bool has_line(const std::string& text, std::string_view line) {
  std::istringstream in(text);
  for (std::string l; std::getline(in, l);)
    if (l == line) return true;
  return false;
}
// Any line of the field, at any depth.
bool mentions(const std::string& text, std::string_view name) {
  std::istringstream in(text);
  for (std::string l; std::getline(in, l);) {
    const auto start = l.find_first_not_of(' ');
    if (start == std::string::npos) continue;
    const std::string_view body = std::string_view(l).substr(start);
    if (body.starts_with(std::string(name) + ":") || body == std::string(name) + " {") return true;
  }
  return false;
}

using message_schema::ClientPayload;

struct FieldRow {
  std::string line;  // protoc's line
  std::function<bool(const ClientPayload&)> ours;
};

persistence::DeviceRecord with_profile(persistence::DeviceRecord record) {
  record.user_agent.device = "Velmora Box";
  record.user_agent.web_code = 1;
  record.user_agent.profile_flag = true;
  record.row.push_name = "Ada";
  return record;
}

persistence::DeviceRecord logged_in(persistence::DeviceRecord record) {
  record.row.pn = zadazi::binary::Jid("15551230000", zadazi::binary::JidServer::Pn, 0, 7);
  record.row.login_counter = 300;
  return record;
}

// Each payload kind field by field, read by our own decoder and by protoc.
TEST(ClientPayloadTest, EachKindCarriesItsFieldsAndNoOthers) {
  const auto ua = [](const ClientPayload& p) -> const message_schema::UserAgent& { return *p.user_agent; };
  const std::vector<FieldRow> base = {
      {"  platform: USER_AGENT_PLATFORM_1", [&](const auto& p) { return ua(p).platform == 1; }},
      {"  app_version {", [&](const auto& p) { return ua(p).app_version && ua(p).app_version->primary == 2; }},
      {"  field3: \"000\"", [&](const auto& p) { return ua(p).field3 == "000"; }},
      {"  field4: \"000\"", [&](const auto& p) { return ua(p).field4 == "000"; }},
      {"  field5: \"0.1.0\"", [&](const auto& p) { return ua(p).field5 == "0.1.0"; }},
      {"  field6: \"Desktop\"", [&](const auto& p) { return ua(p).field6 == "Desktop"; }},
      {"  field7: \"\"", [&](const auto& p) { return ua(p).field7 == ""; }},
      {"  field8: \"0.1.0\"", [&](const auto& p) { return ua(p).field8 == "0.1.0"; }},
      {"  field10: USER_AGENT_FIELD10_0", [&](const auto& p) { return ua(p).field10 == 0; }},
      {"  field11: \"en\"", [&](const auto& p) { return ua(p).field11 == "en"; }},
      {"  field12: \"US\"", [&](const auto& p) { return ua(p).field12 == "US"; }},
      {"field12: CLIENT_PAYLOAD_FIELD12_1", [](const auto& p) { return p.field12 == 1; }},
      {"field13: CLIENT_PAYLOAD_FIELD13_1", [](const auto& p) { return p.field13 == 1; }},
  };
  const std::vector<FieldRow> login = {
      {"username: 15551230000", [](const auto& p) { return p.username == 15551230000u; }},
      {"profile_flag: false", [](const auto& p) { return p.profile_flag == false; }},
      {"device: 7", [](const auto& p) { return p.device == 7u; }},
      {"counter: 300", [](const auto& p) { return p.counter == 300u; }},
      {"login_flag: true", [](const auto& p) { return p.login_flag == true; }},
      {"field41: false", [](const auto& p) { return p.field41 == false; }},
  };
  const std::vector<FieldRow> profiled_login = {
      {"profile_flag: true", [](const auto& p) { return p.profile_flag == true; }},
      {"  field9: \"Velmora Box\"", [&](const auto& p) { return ua(p).field9 == "Velmora Box"; }},
      {"  code: WEB_CLIENT_INFO_FIELD4_1", [](const auto& p) { return p.web_info && p.web_info->code == 1; }},
  };
  const std::vector<FieldRow> registration = {
      {"registration {", [](const auto& p) { return p.registration && p.registration->key_type == "\x05"; }},
  };
  const std::vector<FieldRow> named_registration = {
      {"push_name: \"Ada\"", [](const auto& p) { return p.push_name == "Ada"; }},
  };
  struct Case {
    const char* name;
    persistence::DeviceRecord record;
    std::vector<const std::vector<FieldRow>*> rows;
    std::vector<std::string> absent;
  };
  const Case cases[] = {
      {"login",
       logged_in(fresh_record()),
       {&base, &login},
       {"registration", "push_name", "web_info", "field9", "field40", "field42"}},
      {"login with a full profile",
       logged_in(with_profile(fresh_record())),
       {&base, &login, &profiled_login},
       {"registration", "push_name", "field40", "field42"}},
      {"registration",
       fresh_record(),
       {&base, &registration},
       {"username", "device", "counter", "login_flag", "field41", "profile_flag", "push_name", "web_info"}},
      {"registration with a push name",
       with_profile(fresh_record()),
       {&base, &registration, &named_registration},
       {"username", "device", "counter", "login_flag", "field41", "profile_flag"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto bytes = client::build_client_payload(c.record);
    const auto text = protoc_decode(bytes);
    auto ours = ClientPayload::decode(std::span<const std::uint8_t>(bytes));
    ASSERT_TRUE(ours.has_value());
    ASSERT_TRUE(ours->user_agent);
    for (const auto* rows : c.rows) {
      for (const auto& row : *rows) {
        // The plain login's flag row gives way to the full profile's own.
        if (row.line == "profile_flag: false" && c.record.user_agent.profile_flag) continue;
        EXPECT_TRUE(has_line(text, row.line)) << row.line << "\n" << text;
        EXPECT_TRUE(row.ours(*ours)) << row.line;
      }
    }
    for (const auto& name : c.absent) EXPECT_FALSE(mentions(text, name)) << name << "\n" << text;
  }
}

// The exact bytes the service reads for the fields of a login that it checks first.
TEST(ClientPayloadTest, LoginFieldsAreWrittenInTheirWireForm) {
  const auto bytes = client::build_client_payload(logged_in(fresh_record()));
  const auto contains = [&](std::vector<std::uint8_t> want) {
    return std::search(bytes.begin(), bytes.end(), want.begin(), want.end()) != bytes.end();
  };
  EXPECT_TRUE(contains({0xC0, 0x01, 0xAC, 0x02}));  // field 24: 300
  EXPECT_TRUE(contains({0xC8, 0x02, 0x00}));        // field 41: false, written
  EXPECT_TRUE(contains({0x88, 0x02, 0x01}));        // field 33: true
  EXPECT_TRUE(contains({0x60, 0x01, 0x68, 0x01}));  // fields 12 and 13: 1
}

}  // namespace
}  // namespace orvalis::pair
