// The JSON records of the store (device lists, the client-version expiry, the mobile session binding) and
// the certificate-chain blob: what the writers emit and what the strict readers accept and refuse.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "internal/json_columns.h"
#include "internal/row_codecs.h"

namespace orvalis::sqlite_storage_internal {
namespace {

using store::BindingPlatform;
using store::DeviceInfo;
using store::MobileSessionBinding;
using store::SecretBytes;
using store::StoreError;

std::vector<std::uint8_t> as_bytes(std::string_view text) { return {text.begin(), text.end()}; }

std::string byte_array(std::size_t n, int value = 7) {
  std::string out = "[";
  for (std::size_t i = 0; i < n; ++i) out += (i != 0 ? "," : "") + std::to_string(value);
  return out + "]";
}

TEST(DeviceListJsonTest, WritesCompactObjectsInListOrder) {
  EXPECT_EQ(encode_device_list_json({}), "[]");
  const std::vector<DeviceInfo> devices = {{0, std::nullopt, false}, {12, 3, false}, {65535, 4294967295u, true},
                                           {5, 0, false}};
  EXPECT_EQ(encode_device_list_json(devices),
            R"([{"device_id":0,"key_index":null,"is_hosted":false},{"device_id":12,"key_index":3,"is_hosted":false},)"
            R"({"device_id":65535,"key_index":4294967295,"is_hosted":true},{"device_id":5,"key_index":0,"is_hosted":false}])");
  auto back = decode_device_list_json(encode_device_list_json(devices));
  ASSERT_TRUE(back.has_value()) << back.error().message();
  EXPECT_EQ(*back, devices);
}

// A list of `n` devices in the array form.
std::string device_arrays(std::size_t n) {
  std::string out = "[";
  for (std::size_t i = 0; i < n; ++i) out += i != 0 ? ",[1,null]" : "[1,null]";
  return out + "]";
}

TEST(DeviceListJsonTest, ReadsBothElementFormsAndRefusesEverythingElse) {
  struct Case {
    std::string text;
    std::optional<std::vector<DeviceInfo>> devices;  // none: refused
  };
  const std::vector<Case> cases = {
      {" [] \n", std::vector<DeviceInfo>{}},
      {R"([{"device_id":3}])", std::vector<DeviceInfo>{{3, std::nullopt, false}}},
      {"[[3,null]]", std::vector<DeviceInfo>{{3, std::nullopt, false}}},
      {"[[3,9,true]]", std::vector<DeviceInfo>{{3, 9, true}}},
      {R"([{"is_hosted":true,"extra":{"a":[1,2]},"key_index":7,"device_id":1}])",
       std::vector<DeviceInfo>{{1, 7, true}}},
      {R"([ { "device_id" : 2 , "key_index" : null } ])", std::vector<DeviceInfo>{{2, std::nullopt, false}}},
      {"", std::nullopt},
      {"   ", std::nullopt},
      {"{}", std::nullopt},
      {"[] x", std::nullopt},
      {"[],", std::nullopt},
      {R"([{"device_id":65536}])", std::nullopt},
      {R"([{"device_id":-1}])", std::nullopt},
      {R"([{"device_id":1.5}])", std::nullopt},
      {R"([{"device_id":"1"}])", std::nullopt},
      {R"([{"key_index":1}])", std::nullopt},
      {R"([{"device_id":1,"device_id":2}])", std::nullopt},
      {R"([{"device_id":1,"key_index":4294967296}])", std::nullopt},
      {R"([{"device_id":1,"is_hosted":1}])", std::nullopt},
      {"[[3]]", std::nullopt},
      {"[[3,null,false,1]]", std::nullopt},
      {"[3]", std::nullopt},
      {"[null]", std::nullopt},
      {R"([{"device_id":1},])", std::nullopt},
      {"[" + std::string(40, '[') + std::string(40, ']') + "]", std::nullopt},
      {device_arrays(65536), std::vector<DeviceInfo>(65536, DeviceInfo{1, std::nullopt, false})},
      {device_arrays(65537), std::nullopt},
  };
  for (const auto& c : cases) {
    auto read = decode_device_list_json(c.text);
    if (c.devices) {
      ASSERT_TRUE(read.has_value()) << c.text.substr(0, 80) << ": " << read.error().message();
      EXPECT_EQ(*read, *c.devices) << c.text.substr(0, 80);
    } else {
      EXPECT_FALSE(read.has_value()) << c.text.substr(0, 80);
    }
  }
}

TEST(DeviceListJsonTest, RowsKeepEveryFieldAndAFaultyRowIsASerializationError) {
  auto record = device_list_from_row("1@s.whatsapp.net", "[[1,2,true]]", -5, "ph", -1);
  ASSERT_TRUE(record.has_value());
  EXPECT_EQ(*record->user, "1@s.whatsapp.net");
  EXPECT_EQ(record->timestamp, -5);
  EXPECT_EQ(record->phash, "ph");
  EXPECT_EQ(record->raw_id, 4294967295u);
  const auto row = device_list_row(*record);
  EXPECT_EQ(row.devices_json, R"([{"device_id":1,"key_index":2,"is_hosted":true}])");
  EXPECT_EQ(row.raw_id, -1);

  auto bad = device_list_from_row("u", R"([{"device_id":1,"device_id":1}])", 0, std::nullopt, std::nullopt);
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().kind(), StoreError::Kind::Serialization);
  EXPECT_NE(store::error_chain(bad.error()).find("duplicate key \"device_id\""), std::string::npos);
}

TEST(ServerClientExpirationJsonTest, WritesTheObjectAndReadsBothForms) {
  EXPECT_EQ(encode_server_client_expiration({5, {1, 2, 3}}), R"({"expires_at":5,"version":[1,2,3]})");
  EXPECT_EQ(encode_server_client_expiration({-9, {0, 0, 4294967295u}}),
            R"({"expires_at":-9,"version":[0,0,4294967295]})");
  const store::ServerClientExpiration five{5, {1, 2, 3}};
  struct Case {
    std::string text;
    std::optional<store::ServerClientExpiration> value;
  };
  const std::vector<Case> cases = {
      {R"({"expires_at":5,"version":[1,2,3]})", five},
      {R"({"version":[1,2,3],"other":{"x":null},"expires_at":5})", five},
      {"[5,[1,2,3]]", five},
      {"{}", std::nullopt},
      {"[1,[2,3]]", std::nullopt},
      {"[5,[1,2,3],0]", std::nullopt},
      {R"({"expires_at":5})", std::nullopt},
      {R"({"expires_at":5,"expires_at":6,"version":[1,2,3]})", std::nullopt},
      {R"({"expires_at":5,"version":[1,2,-3]})", std::nullopt},
      {R"({"expires_at":5,"version":[1,2,4294967296]})", std::nullopt},
      {R"({"expires_at":9223372036854775808,"version":[1,2,3]})", std::nullopt},
      {R"({"expires_at":5,"version":[1,2,3]} )", five},
      {R"({"expires_at":5,"version":[1,2,3]}])", std::nullopt},
      {"not json", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(decode_server_client_expiration(c.text), c.value) << c.text;
}

MobileSessionBinding sample_binding() {
  MobileSessionBinding b;
  b.environment_hash.fill(1);
  b.identity_hash.fill(2);
  b.platform = BindingPlatform::IosBusiness;
  b.registration_context = SecretBytes({10, 20, 30});
  b.primary_state = SecretBytes({255});
  return b;
}

std::string wire_text(const MobileSessionBinding& b) {
  const auto wire = encode_binding_wire(b);
  return std::string(wire.bytes.begin(), wire.bytes.end());
}

TEST(BindingWireTest, WritesEveryKeyInOrderAndReadsItBack) {
  const auto binding = sample_binding();
  const std::string text = wire_text(binding);
  EXPECT_EQ(text, R"({"schema_version":1,"environment_hash":)" + byte_array(32, 1) + R"(,"identity_hash":)" +
                      byte_array(32, 2) +
                      R"(,"platform":"ios_business","role":"primary","registration_context":[10,20,30],)"
                      R"("registration_checkpoint":null,"primary_state":[255]})");
  auto back = decode_binding_wire(as_bytes(text));
  ASSERT_TRUE(back.has_value()) << back.error().message();
  EXPECT_EQ(*back, binding);

  // The array form of the same values, and the object with its keys in another order and the nullable
  // members left out.
  const std::string array = "[1," + byte_array(32, 1) + "," + byte_array(32, 2) +
                            R"(,"ios_business","primary",[10,20,30],null,[255]])";
  auto from_array = decode_binding_wire(as_bytes(array));
  ASSERT_TRUE(from_array.has_value()) << from_array.error().message();
  EXPECT_EQ(*from_array, binding);
  const std::string shuffled = R"({"primary_state":[255],"role":"primary","registration_context":[10,20,30],)"
                               R"("platform":"ios_business","identity_hash":)" +
                               byte_array(32, 2) + R"(,"environment_hash":)" + byte_array(32, 1) +
                               R"(,"schema_version":1})";
  auto from_shuffled = decode_binding_wire(as_bytes(shuffled));
  ASSERT_TRUE(from_shuffled.has_value()) << from_shuffled.error().message();
  EXPECT_EQ(*from_shuffled, binding);
}

// The binding's text with one member's value replaced (or removed when `value` is empty), or a member added.
std::string binding_with(std::string_view key, std::string value) {
  MobileSessionBinding b = sample_binding();
  b.registration_checkpoint = SecretBytes({4});
  std::string text = wire_text(b);
  const std::string quoted = "\"" + std::string(key) + "\":";
  const auto at = text.find(quoted);
  if (at == std::string::npos) return text.substr(0, text.size() - 1) + "," + quoted + value + "}";
  auto end = at + quoted.size();
  int depth = 0;
  while (end < text.size()) {
    const char ch = text[end];
    if (ch == '[') ++depth;
    if (ch == ']') --depth;
    if (depth == 0 && (ch == ',' || ch == '}')) break;
    ++end;
  }
  if (value.empty()) {
    const auto from = text[at - 1] == ',' ? at - 1 : at;
    const auto to = text[at - 1] == ',' ? end : end + 1;
    return text.erase(from, to - from);
  }
  return text.replace(at + quoted.size(), end - at - quoted.size(), value);
}

TEST(BindingWireTest, RefusesWhatTheStoredFormDoesNotAllow) {
  struct Case {
    std::string name;
    std::string text;
    bool parses;  // false: refused by the reader
    bool valid;   // whether the parsed binding passes the limits
  };
  const std::vector<Case> cases = {
      {"context of 65536 bytes", binding_with("registration_context", byte_array(65536)), true, true},
      {"empty context", binding_with("registration_context", "[]"), true, true},
      {"checkpoint left out", binding_with("registration_checkpoint", ""), true, true},
      {"platform android", binding_with("platform", "\"android\""), true, true},
      {"context of 65537 bytes", binding_with("registration_context", byte_array(65537)), false, false},
      {"state of 65537 bytes", binding_with("primary_state", byte_array(65537)), false, false},
      {"empty checkpoint", binding_with("registration_checkpoint", "[]"), true, false},
      {"schema version 2", binding_with("schema_version", "2"), true, false},
      {"schema version negative", binding_with("schema_version", "-1"), false, false},
      {"schema version fraction", binding_with("schema_version", "1.0"), false, false},
      {"hash of 31", binding_with("identity_hash", byte_array(31)), false, false},
      {"hash of 33", binding_with("environment_hash", byte_array(33)), false, false},
      {"byte 256", binding_with("registration_context", "[1,256]"), false, false},
      {"context not an array", binding_with("registration_context", "\"abc\""), false, false},
      {"platform web", binding_with("platform", "\"web\""), false, false},
      {"role secondary", binding_with("role", "\"secondary\""), false, false},
      {"unknown key", binding_with("extra", "1"), false, false},
      {"missing role", binding_with("role", ""), false, false},
      {"missing context", binding_with("registration_context", ""), false, false},
      {"trailing text", wire_text(sample_binding()) + "x", false, false},
      {"array of seven", "[1," + byte_array(32) + "," + byte_array(32) + R"(,"ios","primary",[],null])", false, false},
      {"duplicate key", R"({"schema_version":1,"schema_version":1})", false, false},
  };
  for (const auto& c : cases) {
    auto parsed = decode_binding_wire(as_bytes(c.text));
    ASSERT_EQ(parsed.has_value(), c.parses) << c.name << (parsed ? "" : ": " + parsed.error().message());
    if (!parsed) continue;
    auto checked = validate_mobile_session_binding(std::move(*parsed));
    EXPECT_EQ(checked.has_value(), c.valid) << c.name;
    if (!checked) {
      EXPECT_EQ(checked.error().message(), "data validation failed: invalid mobile session binding");
    }
  }
  auto over = decode_binding_wire(as_bytes(binding_with("registration_context", byte_array(65537))));
  ASSERT_FALSE(over.has_value());
  EXPECT_NE(over.error().message().find("mobile binding field exceeds limit"), std::string::npos);
}

TEST(ServerCertChainCodecTest, RoundTripsAndReportsTheMissingPartFirst) {
  store::ServerCertChain chain;
  chain.intermediate.key.fill(0xAA);
  chain.intermediate.first = 300;
  chain.leaf.key.fill(0xBB);
  chain.leaf.second = 1;
  chain.flag = true;
  const auto blob = encode_server_cert_chain(chain);
  auto back = parse_server_cert_chain(blob);
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(*back, chain);
  EXPECT_EQ(blob.back(), 0x01);
  EXPECT_EQ(blob[blob.size() - 2], 0x18);

  // A certificate whose numbers are 0 is its key alone: 0x0a 0x22 0x0a 0x20 and 32 bytes.
  store::ServerCertChain plain;
  const auto small = encode_server_cert_chain(plain);
  EXPECT_EQ(small.size(), 2u * (2 + 2 + 32));
  auto plain_back = parse_server_cert_chain(small);
  ASSERT_TRUE(plain_back.has_value());
  EXPECT_EQ(*plain_back, plain);

  std::vector<std::uint8_t> short_key = {0x0a, 0x03, 0x0a, 0x01, 0x00};  // intermediate with a 1-byte key
  struct Case {
    std::vector<std::uint8_t> blob;
    std::string error;
  };
  const std::vector<Case> cases = {
      {{}, "server_cert_chain.intermediate missing"},
      {{0x18, 0x01}, "server_cert_chain.intermediate missing"},
      {short_key, "server_cert_chain.leaf missing"},
      {[&] {
         auto b = short_key;
         b.insert(b.end(), small.begin() + 36, small.end());  // a good leaf
         return b;
       }(),
       "noise_cert.key: expected 32 bytes, got 1"},
      {{0x0a, 0x05, 0x00}, "unexpected end of buffer"},
  };
  for (const auto& c : cases) {
    auto parsed = parse_server_cert_chain(c.blob);
    ASSERT_FALSE(parsed.has_value());
    EXPECT_EQ(parsed.error().kind(), StoreError::Kind::Serialization);
    EXPECT_EQ(parsed.error().source()->message(), c.error);
  }
}

}  // namespace
}  // namespace orvalis::sqlite_storage_internal
