#include "zadazi/libsignal/protocol/schema_records.h"

#include <gtest/gtest.h>

#include <functional>
#include <random>
#include <string>

#include "helpers.h"

namespace zadazi::libsignal::engine {
namespace {

namespace ms = message_schema;
using namespace std::chrono_literals;
using test::bytes_of;
using test::cat;
using test::from_hex;
using test::key_of;
using test::to_hex;

std::string str_of(std::size_t n, std::uint8_t fill) { return std::string(n, static_cast<char>(fill)); }

KeyPair pair_of(std::uint8_t pub, std::uint8_t priv) {
  return KeyPair{curve::PublicKey(key_of(pub)), curve::PrivateKey(key_of(priv))};
}

std::array<std::uint8_t, 64> signature_of(std::uint8_t fill) {
  std::array<std::uint8_t, 64> s;
  s.fill(fill);
  return s;
}

std::vector<std::uint8_t> field(std::uint8_t tag, const std::vector<std::uint8_t>& body) {
  std::vector<std::uint8_t> out{tag, static_cast<std::uint8_t>(body.size())};
  out.insert(out.end(), body.begin(), body.end());
  return out;
}

struct EncodeRow {
  const char* name;
  std::function<std::vector<std::uint8_t>()> encode;
  std::vector<std::uint8_t> expected;
};

TEST(SchemaRecordsTest, EncodersWriteTheStoredForms) {
  const std::vector<std::uint8_t> keys = cat({field(0x12, bytes_of(32, 1)), field(0x1A, bytes_of(32, 2))});
  const std::vector<std::uint8_t> sig = field(0x22, bytes_of(64, 3));
  const EncodeRow rows[] = {
      {"pre-key with id",
       [] {
         ms::PreKeyRecordMessage m;
         m.id = 300;
         m.public_key = str_of(32, 1);
         m.private_key = str_of(32, 2);
         return encode_prekey_record(m);
       },
       cat({{0x08, 0xAC, 0x02}, keys})},
      {"pre-key id 0 is written when present",
       [] {
         ms::PreKeyRecordMessage m;
         m.id = 0;
         m.public_key = str_of(32, 1);
         m.private_key = str_of(32, 2);
         return encode_prekey_record(m);
       },
       cat({{0x08, 0x00}, keys})},
      {"pre-key without id",
       [] {
         ms::PreKeyRecordMessage m;
         m.public_key = str_of(32, 1);
         m.private_key = str_of(32, 2);
         return encode_prekey_record(m);
       },
       keys},
      {"empty keys are still written", [] { return encode_prekey_record(ms::PreKeyRecordMessage{}); },
       from_hex("12001a00")},
      {"signed pre-key, everything present",
       [] {
         ms::SignedPreKeyRecordMessage m;
         m.id = 5;
         m.public_key = str_of(32, 1);
         m.private_key = str_of(32, 2);
         m.signature = str_of(64, 3);
         m.timestamp = 0x0102030405060708ull;
         return encode_signed_prekey_record(m);
       },
       cat({{0x08, 0x05}, keys, sig, from_hex("290807060504030201")})},
      {"signed pre-key without id and timestamp",
       [] {
         ms::SignedPreKeyRecordMessage m;
         m.public_key = str_of(32, 1);
         m.private_key = str_of(32, 2);
         m.signature = str_of(64, 3);
         return encode_signed_prekey_record(m);
       },
       cat({keys, sig})},
      {"the engine's pre-key encoder",
       [] {
         PreKeyRecord r;
         r.id = 300;
         r.key_pair = pair_of(1, 2);
         return serialize_pre_key_record(r);
       },
       cat({{0x08, 0xAC, 0x02}, keys})},
      {"the engine's signed pre-key encoder",
       [] {
         SignedPreKeyRecord r;
         r.id = 5;
         r.key_pair = pair_of(1, 2);
         r.signature = signature_of(3);
         r.timestamp = 0x0102030405060708ull;
         return serialize_signed_pre_key_record(r);
       },
       cat({{0x08, 0x05}, keys, sig, from_hex("290807060504030201")})},
  };
  for (const auto& r : rows) {
    const std::vector<std::uint8_t> got = r.encode();
    EXPECT_EQ(to_hex(got), to_hex(r.expected)) << r.name;
    EXPECT_EQ(got.capacity(), got.size()) << r.name << ": the vector is allocated at its exact size";
  }
}

TEST(SchemaRecordsTest, ToSchemaMatchesTheEngineEncoders) {
  std::mt19937 rng(20261216);
  for (int i = 0; i < 64; ++i) {
    const auto id = static_cast<std::uint32_t>(rng() >> (rng() % 32));
    Key32 pub, priv;
    for (auto& b : pub) b = static_cast<std::uint8_t>(rng());
    for (auto& b : priv) b = static_cast<std::uint8_t>(rng());
    const KeyPair kp{curve::PublicKey(pub), curve::PrivateKey(priv)};
    std::array<std::uint8_t, 64> sig;
    for (auto& b : sig) b = static_cast<std::uint8_t>(rng());
    const auto secs = static_cast<std::int64_t>(rng() % 4000000000u);

    PreKeyRecord pre;
    pre.id = id;
    pre.key_pair = kp;
    const auto m = pre_key_to_schema(id, kp);
    ASSERT_EQ(m.id, id);
    ASSERT_EQ(m.public_key.size(), 32u);
    ASSERT_EQ(m.private_key.size(), 32u);
    const std::vector<std::uint8_t> stored = serialize_pre_key_record(pre);
    ASSERT_EQ(encode_prekey_record(m), stored) << "id " << id;
    auto schema_back = ms::PreKeyRecordMessage::decode(stored);
    ASSERT_TRUE(schema_back.has_value());
    EXPECT_EQ(*schema_back, m);
    auto back = pre_key_from_schema(m);
    ASSERT_TRUE(back.has_value()) << back.error();
    EXPECT_EQ(back->id, id);
    EXPECT_EQ(back->key_pair.public_key, kp.public_key);
    EXPECT_TRUE(back->key_pair.private_key == kp.private_key);

    SignedPreKeyRecord spk;
    spk.id = id;
    spk.key_pair = kp;
    spk.signature = sig;
    spk.timestamp = static_cast<std::uint64_t>(secs);
    const auto created = std::chrono::system_clock::time_point(std::chrono::seconds(secs) + 999ms);
    const auto sm = signed_pre_key_to_schema(id, kp, sig, created);
    ASSERT_EQ(encode_signed_prekey_record(sm), serialize_signed_pre_key_record(spk)) << "id " << id;
    auto sback = signed_pre_key_from_schema(sm);
    ASSERT_TRUE(sback.has_value()) << sback.error();
    EXPECT_EQ(sback->id, id);
    EXPECT_EQ(sback->key_pair.public_key, kp.public_key);
    EXPECT_TRUE(sback->key_pair.private_key == kp.private_key);
    EXPECT_EQ(sback->signature, sig);
    EXPECT_EQ(sback->timestamp, static_cast<std::uint64_t>(secs));
  }
}

TEST(SchemaRecordsTest, AppendPreKeyRecordKeepsWhatWasThere) {
  PreKeyRecord r;
  r.id = 7;
  r.key_pair = pair_of(9, 8);
  std::vector<std::uint8_t> out = from_hex("cafe");
  append_pre_key_record(r.id, r.key_pair, out);
  EXPECT_EQ(to_hex(out), "cafe" + to_hex(serialize_pre_key_record(r)));
  append_pre_key_record(r.id, r.key_pair, out);
  EXPECT_EQ(out.size(), 2 + 2 * serialize_pre_key_record(r).size());
}

TEST(SchemaRecordsTest, SignedTimestampSeconds) {
  using std::chrono::system_clock;
  struct Row {
    const char* name;
    system_clock::time_point created;
    std::uint64_t timestamp;
  };
  const Row rows[] = {
      {"epoch", system_clock::time_point{}, 0},
      {"fraction dropped", system_clock::time_point(1700000000s + 999999us), 1700000000},
      {"one second", system_clock::time_point(1s), 1},
      {"just before 1970", system_clock::time_point(-1us), 0},
      {"1969", system_clock::time_point(-86400s * 200), 0},
  };
  for (const auto& r : rows) {
    const auto m = signed_pre_key_to_schema(1, pair_of(1, 2), signature_of(3), r.created);
    ASSERT_TRUE(m.timestamp.has_value()) << r.name;
    EXPECT_EQ(*m.timestamp, r.timestamp) << r.name;
    auto back = signed_pre_key_from_schema(m);
    ASSERT_TRUE(back.has_value()) << r.name;
    EXPECT_EQ(back->timestamp, r.timestamp) << r.name;
  }
}

struct ErrorRow {
  const char* name;
  std::function<void(ms::SignedPreKeyRecordMessage&)> change;
  const char* error;  // nullptr: loads
};

TEST(SchemaRecordsTest, FromSchemaErrorRows) {
  const ErrorRow rows[] = {
      {"complete", [](auto&) {}, nullptr},
      {"no id, no timestamp",
       [](auto& m) {
         m.id.reset();
         m.timestamp.reset();
       },
       nullptr},
      {"33-byte public key with type byte", [](auto& m) { m.public_key = "\x05" + str_of(32, 1); }, nullptr},
      {"missing public key", [](auto& m) { m.public_key.clear(); }, "invalid public key"},
      {"33-byte public key, other type", [](auto& m) { m.public_key = "\x06" + str_of(32, 1); }, "invalid public key"},
      {"missing private key", [](auto& m) { m.private_key.clear(); }, "invalid byte length"},
      {"31-byte private key", [](auto& m) { m.private_key = str_of(31, 2); }, "invalid byte length"},
      {"63-byte signature", [](auto& m) { m.signature = str_of(63, 3); }, "invalid byte length"},
      {"missing signature", [](auto& m) { m.signature.clear(); }, "invalid byte length"},
  };
  for (const auto& r : rows) {
    auto m = signed_pre_key_to_schema(4, pair_of(1, 2), signature_of(3), std::chrono::system_clock::time_point(5s));
    r.change(m);
    auto got = signed_pre_key_from_schema(m);
    if (!r.error) {
      EXPECT_TRUE(got.has_value()) << r.name << ": " << got.error();
      continue;
    }
    ASSERT_FALSE(got.has_value()) << r.name;
    EXPECT_EQ(got.error().kind(), SignalProtocolError::Kind::Engine) << r.name;
    EXPECT_EQ(got.error().engine_error(), EngineError::encoding(r.error)) << r.name << ": " << got.error();

    // The one-time pre-key shares the key rows.
    if (std::string_view(r.name).find("signature") != std::string_view::npos) continue;
    ms::PreKeyRecordMessage p;
    p.id = m.id;
    p.public_key = m.public_key;
    p.private_key = m.private_key;
    auto pre = pre_key_from_schema(std::move(p));
    ASSERT_FALSE(pre.has_value()) << r.name;
    EXPECT_EQ(pre.error().engine_error(), EngineError::encoding(r.error)) << r.name;
  }
}

TEST(SchemaRecordsTest, StoredFormsTheSchemaCannotCarry) {
  // A record without field 2 reads back through the schema with an empty key, which the engine refuses;
  // a varint timestamp is refused by the schema decoder already, as by the engine's.
  const std::vector<std::uint8_t> no_public = cat({{0x08, 0x01}, field(0x1A, bytes_of(32, 2))});
  EXPECT_EQ(decode_pre_key_record(no_public).error(), EngineError::encoding("missing required field"));
  auto m = ms::PreKeyRecordMessage::decode(no_public);
  ASSERT_TRUE(m.has_value());
  EXPECT_EQ(pre_key_from_schema(std::move(*m)).error().engine_error(), EngineError::encoding("invalid public key"));

  const std::vector<std::uint8_t> varint_time =
      cat({field(0x12, bytes_of(32, 1)), field(0x1A, bytes_of(32, 2)), field(0x22, bytes_of(64, 3)), {0x28, 0x01}});
  EXPECT_EQ(decode_signed_pre_key_record(varint_time).error(), EngineError::encoding("timestamp must be fixed64"));
  EXPECT_FALSE(ms::SignedPreKeyRecordMessage::decode(varint_time).has_value());
}

}  // namespace
}  // namespace zadazi::libsignal::engine
