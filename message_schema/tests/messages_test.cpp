#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <velmora_test/expected_matchers.h>

#include <functional>

#include "message_schema/client_payload.schema.h"
#include "message_schema/external_blob.schema.h"
#include "message_schema/handshake.schema.h"
#include "message_schema/identity_entries.h"
#include "test_bytes.h"

namespace message_schema {
namespace {

using test::bytes_of;
using test::hex;
using test::unhex;
using velmora_test::ErrorIs;
using velmora_test::IsOk;

struct EncodeRow {
  const char* name;
  std::function<Output()> encode;
  std::string expected;  // hex
};

TEST(SchemaMessages, EncodeRows) {
  const std::string k = hex(unhex(std::string(64, 'A')));  // 32 bytes of AA
  const EncodeRow rows[] = {
      {"full handshake hello",
       [] {
         HandshakeMessage m;
         m.client_hello.emplace().ephemeral = std::string(32, '\xAA');
         return m.encode_to_vec();
       },
       "12 22 0A 20 " + k},
      {"resumed handshake hello",
       [] {
         HandshakeMessage m;
         auto& h = m.client_hello.emplace();
         h.ephemeral = "e";
         h.encrypted_static = "s";
         h.payload = "p";
         return m.encode_to_vec();
       },
       "12 09 0A 01 65 12 01 73 1A 01 70"},
      {"finish",
       [] {
         HandshakeMessage m;
         auto& f = m.client_finish.emplace();
         f.encrypted_static = "s";
         f.payload = "pp";
         return m.encode_to_vec();
       },
       "22 07 0A 01 73 12 02 70 70"},
      {"hello field 9 one byte",
       [] {
         ClientHello h;
         h.field9 = CLIENT_HELLO_FIELD9_9;
         h.field4 = false;
         return h.encode_to_vec();
       },
       "20 00 48 09"},
      {"payload field 1",
       [] {
         ClientPayload p;
         p.username = 42;
         return p.encode_to_vec();
       },
       "08 2A"},
      {"payload field 41 false",
       [] {
         ClientPayload p;
         p.field41 = false;
         return p.encode_to_vec();
       },
       "C8 02 00"},
      {"payload field 24",
       [] {
         ClientPayload p;
         p.counter = 300;
         return p.encode_to_vec();
       },
       "C0 01 AC 02"},
      {"payload unpacked int32 list and fixed32",
       [] {
         ClientPayload p;
         p.field9 = 0x01020304;
         p.field14 = {1, -2};
         return p.encode_to_vec();
       },
       "4D 04 03 02 01 70 01 70 FE FF FF FF FF FF FF FF FF 01"},
      {"login payload",
       [] {
         ClientPayload p;
         p.username = 42;
         p.profile_flag = true;
         auto& ua = p.user_agent.emplace();
         ua.platform = 14;
         auto& v = ua.app_version.emplace();
         v.primary = 2;
         v.secondary = 24;
         v.tertiary = 7;
         ua.field3 = "000";
         ua.field4 = "000";
         ua.field10 = 0;
         p.field12 = CLIENT_PAYLOAD_FIELD12_1;
         p.field13 = CLIENT_PAYLOAD_FIELD13_1;
         p.device = 3;
         p.counter = 1;
         p.login_flag = true;
         p.field41 = false;
         return p.encode_to_vec();
       },
       "08 2A 18 01 2A 16 08 0E 12 06 08 02 10 18 18 07 1A 03 30 30 30 22 03 30 30 30 50 00 "
       "60 01 68 01 90 01 03 C0 01 01 88 02 01 C8 02 00"},
      {"registration payload",
       [] {
         ClientPayload p;
         auto& r = p.registration.emplace();
         r.registration_id = bytes_of("00 00 30 39");
         r.key_type = bytes_of("05");
         CompanionProps props;
         props.os = "L";
         r.companion_props = std::string(reinterpret_cast<const char*>(props.encode_to_vec().data()), 3);
         p.push_name = "n";
         return p.encode_to_vec();
       },
       "3A 01 6E 9A 01 0E 0A 04 00 00 30 39 12 01 05 42 03 0A 01 4C"},
      {"web client info",
       [] {
         ClientPayload p;
         p.web_info.emplace().code = 1;
         return p.encode_to_vec();
       },
       "32 02 20 01"},
      {"companion props unset", [] { return CompanionProps{}.encode_to_vec(); }, ""},
      {"companion props empty version",
       [] {
         CompanionProps c;
         c.version.emplace();
         return c.encode_to_vec();
       },
       "12 00"},
      {"companion props all fields",
       [] {
         CompanionProps c;
         c.os = "x";
         c.version.emplace().primary = 1;
         c.platform_type = 1;
         c.require_full_sync = true;
         c.history_sync_config.emplace().field28 = true;
         c.field6 = "";
         return c.encode_to_vec();
       },
       "0A 01 78 12 02 08 01 18 01 20 01 2A 03 E0 01 01 32 00"},
      {"history sync strings",
       [] {
         HistorySyncConfig h;
         h.field23 = {"a", "b", "c"};
         h.field1 = 0xFFFFFFFF;
         return h.encode_to_vec();
       },
       "08 FF FF FF FF 0F BA 01 01 61 BA 01 01 62 BA 01 01 63"},
      {"signed identity with only the device signature",
       [] {
         ADVSignedDeviceIdentity s;
         s.device_signature = std::string(64, '\x11');
         return encode_adv_signed_device_identity(s);
       },
       "22 40 " + hex(std::vector<std::uint8_t>(64, 0x11))},
      {"signed identity field order",
       [] {
         ADVSignedDeviceIdentity s;
         s.device_signature = "d";
         s.details = "i";
         s.account_signature = "a";
         s.account_signature_key = "k";
         return encode_adv_signed_device_identity(s);
       },
       "0A 01 69 12 01 6B 1A 01 61 22 01 64"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(hex(row.encode()), hex(unhex(row.expected)));
  }
}

TEST(SchemaMessages, CompanionPropsSizeCacheSlots) {
  CompanionProps c;
  c.version.emplace().primary = 300;
  c.history_sync_config.emplace().field1 = 1;
  SizeCache cache;
  EXPECT_EQ(encoded_len_with_cache(c, cache), 9u);
  EXPECT_EQ(cache.reserved(), 2u);
  EXPECT_EQ(cache.consume(), 3u);  // version first
  EXPECT_EQ(cache.consume(), 2u);

  // A present version with no field set still takes a slot, holding its zero length.
  CompanionProps empty_version;
  empty_version.version.emplace();
  SizeCache one;
  EXPECT_EQ(encoded_len_with_cache(empty_version, one), 2u);
  EXPECT_EQ(one.reserved(), 1u);
  EXPECT_EQ(one.consume(), 0u);
}

template <typename T>
std::expected<void, DecodeError> decode_as(Input in) {
  auto r = decode<T>(in);
  if (!r) return std::unexpected(r.error());
  return {};
}

struct ErrorRow {
  const char* name;
  std::expected<void, DecodeError> (*decode)(Input);
  const char* input;
  DecodeError expected;
};

TEST(SchemaMessages, DecodeErrorRows) {
  const ErrorRow rows[] = {
      {"handshake part as varint", decode_as<HandshakeMessage>, "18 00", DecodeError::wire_type_mismatch(3, 2, 0)},
      {"server hello overruns", decode_as<HandshakeMessage>, "1A 02 0A 05 01 02 03 04 05",
       DecodeError::of(DecodeErrorKind::UnexpectedEnd)},
      {"certificate signature as varint", decode_as<NoiseCertificate>, "10 00",
       DecodeError::wire_type_mismatch(2, 2, 0)},
      {"blob path not UTF-8", decode_as<ExternalBlobReference>, "12 02 C3 28",
       DecodeError::of(DecodeErrorKind::InvalidUtf8)},
      {"blob text3 not UTF-8", decode_as<ExternalBlobReference>, "1A 01 FF",
       DecodeError::of(DecodeErrorKind::InvalidUtf8)},
      {"identity key as varint", decode_as<ADVSignedDeviceIdentity>, "10 05", DecodeError::wire_type_mismatch(2, 2, 0)},
      {"key index as fixed32", decode_as<KeyIndexList>, "25 01 00 00 00", DecodeError::wire_type_mismatch(4, 2, 5)},
      {"key index field 1 as bytes", decode_as<KeyIndexList>, "0A 00", DecodeError::wire_type_mismatch(1, 0, 2)},
      {"history config bool as bytes", decode_as<HistorySyncConfig>, "22 00", DecodeError::wire_type_mismatch(4, 0, 2)},
      {"verified name not UTF-8", decode_as<VerifiedNameDetails>, "22 01 FF",
       DecodeError::of(DecodeErrorKind::InvalidUtf8)},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(std::string(row.name) + ": " + row.input);
    EXPECT_THAT(row.decode(unhex(row.input)), ErrorIs(row.expected));
  }
}

TEST(SchemaMessages, HandshakeDecoding) {
  // Field 9 outside 0..9 is ignored.
  auto hello = HandshakeMessage::decode(unhex("12 02 48 0A"));
  ASSERT_THAT(hello, IsOk());
  ASSERT_TRUE(hello->client_hello.has_value());
  EXPECT_FALSE(hello->client_hello->field9.has_value());

  // A short server ephemeral key decodes; the reply reader judges its length.
  std::vector<std::uint8_t> reply = {0x1A, 0x21, 0x0A, 0x1F};
  reply.resize(reply.size() + 31, 0x07);
  auto server = HandshakeMessage::decode(reply);
  ASSERT_THAT(server, IsOk());
  EXPECT_EQ(server->server_hello->ephemeral->size(), 31u);

  // Unknown fields inside the server hello are dropped on re-encoding.
  auto with_unknown = HandshakeMessage::decode(unhex("1A 08 0A 01 65 38 05 42 01 00"));
  ASSERT_THAT(with_unknown, IsOk());
  EXPECT_EQ(hex(with_unknown->encode_to_vec()), "1A 03 0A 01 65");

  // The leaf sent twice merges into one certificate; the later details win.
  auto chain = CertChain::decode(unhex("0A 03 0A 01 41 0A 06 0A 01 42 12 01 53 12 00"));
  ASSERT_THAT(chain, IsOk());
  EXPECT_EQ(*chain->leaf->details, "B");
  EXPECT_EQ(*chain->leaf->signature, "S");
  ASSERT_TRUE(chain->intermediate.has_value());
  EXPECT_FALSE(chain->intermediate->details.has_value());

  auto details = CertificateDetails::decode(unhex("08 FF FF FF FF 1F 10 00 1A 01 4B 20 FF FF FF FF FF FF FF FF FF 01"));
  ASSERT_THAT(details, IsOk());
  EXPECT_EQ(details->serial, 0xFFFFFFFFu);
  EXPECT_EQ(details->issuer_serial, 0u);
  EXPECT_EQ(details->field4, ~0ULL);
  EXPECT_FALSE(details->field5.has_value());
}

TEST(SchemaMessages, ExternalBlobReference) {
  auto empty = ExternalBlobReference::decode({});
  ASSERT_THAT(empty, IsOk());
  EXPECT_EQ(*empty, ExternalBlobReference{});
  EXPECT_FALSE(empty->media_key.has_value());

  auto ref = ExternalBlobReference::decode(
      unhex("0A 02 C3 28 12 01 70 20 FF FF FF FF FF FF FF FF FF 01 2A 01 C3 32 02 C3 28 32 00"));
  ASSERT_THAT(ref, IsOk());
  EXPECT_EQ(*ref->media_key, bytes_of("C3 28"));
  EXPECT_EQ(*ref->direct_path, "p");
  EXPECT_EQ(ref->file_size_bytes, ~0ULL);
  EXPECT_EQ(*ref->file_sha256, bytes_of("C3"));
  EXPECT_EQ(*ref->file_enc_sha256, "") << "the later occurrence replaces the earlier";

  auto enc = ExternalBlobReference::decode(unhex("32 02 C3 28"));
  ASSERT_THAT(enc, IsOk());
  EXPECT_EQ(*enc->file_enc_sha256, bytes_of("C3 28"));
}

TEST(SchemaMessages, DeviceIdentityRecords) {
  auto empty = decode_adv_hmac_container({});
  ASSERT_THAT(empty, IsOk());
  EXPECT_FALSE(empty->details.has_value());

  auto ident = decode_adv_device_identity(unhex("18 07 28 03"));
  ASSERT_THAT(ident, IsOk());
  EXPECT_EQ(ident->key_index, 7u);
  EXPECT_FALSE(ident->kind.has_value());
  auto kind1 = decode_adv_device_identity(unhex("28 01 28 03"));
  ASSERT_THAT(kind1, IsOk());
  EXPECT_EQ(kind1->kind, ADV_KIND_1);

  auto twice = decode_adv_signed_device_identity(unhex("0A 01 61 0A 01 62"));
  ASSERT_THAT(twice, IsOk());
  EXPECT_EQ(*twice->details, "b");

  auto container = decode_adv_hmac_container(unhex("0A 01 64 12 01 68 18 01"));
  ASSERT_THAT(container, IsOk());
  EXPECT_EQ(container->kind, ADV_KIND_1);

  auto record = decode_signed_details_record<VerifiedNameCertificate>(unhex("0A 01 64 12 01 73 1A 00"));
  ASSERT_THAT(record, IsOk());
  EXPECT_EQ(*record->signature, "s");
  auto list = decode_signed_details_record(unhex("0A 01 64 12 01 73"));
  ASSERT_THAT(list, IsOk());
  EXPECT_EQ(*list->account_signature, "s");

  // The media re-upload answer: text fields are checked, the trailing bytes field is not; results past 3 are ignored.
  auto retry = decode_media_retry_notification(unhex("0A 02 69 64 12 03 2F 76 2F 18 01 18 04 22 02 C3 28"));
  ASSERT_THAT(retry, IsOk());
  EXPECT_EQ(retry->stanza_id, "id");
  EXPECT_EQ(retry->direct_path, "/v/");
  EXPECT_EQ(retry->result, MediaRetryNotification::SUCCESS);
  EXPECT_EQ(retry->field4, std::string("\xC3\x28"));
  auto unknown_result = decode_media_retry_notification(unhex("18 04"));
  ASSERT_THAT(unknown_result, IsOk());
  EXPECT_FALSE(unknown_result->result.has_value());
  auto bad_text = decode_media_retry_notification(unhex("0A 02 C3 28"));
  ASSERT_FALSE(bad_text.has_value());
  EXPECT_EQ(bad_text.error().message(), "invalid UTF-8 in string field");
  auto short_field = decode_media_retry_notification(unhex("12 03 2F 76"));
  ASSERT_FALSE(short_field.has_value());
  EXPECT_EQ(short_field.error().message(), "unexpected end of buffer");

  auto props = decode_client_props(unhex("08 01 10 00 2A 01 00"));
  ASSERT_THAT(props, IsOk());
  EXPECT_EQ(props->flag, true);
  EXPECT_EQ(props->field2, false);

  auto name = decode_verified_name_details(unhex("08 2A 12 01 69 22 02 4E 6D 42 03 0A 01 65 42 00 50 01"));
  ASSERT_THAT(name, IsOk());
  EXPECT_EQ(name->serial, 42u);
  EXPECT_EQ(*name->verified_name, "Nm");
  ASSERT_EQ(name->localized_names.size(), 2u);
  EXPECT_EQ(*name->localized_names[0].field1, "e");
}

TEST(SchemaMessages, VerifiedNameElementBudget) {
  const std::size_t fits = kDefaultElementBudget / sizeof(LocalizedVerifiedName);
  std::vector<std::uint8_t> in;
  in.reserve(2 * fits + 2);
  for (std::size_t i = 0; i < fits; ++i) in.insert(in.end(), {0x42, 0x00});
  EXPECT_THAT(decode_verified_name_details(in), IsOk());
  in.insert(in.end(), {0x42, 0x00});
  EXPECT_THAT(decode_verified_name_details(in), ErrorIs(DecodeError::of(DecodeErrorKind::ElementMemoryLimit)));
}

TEST(SchemaMessages, KeyIndexList) {
  auto mixed = KeyIndexList::decode(unhex("20 01 22 02 02 03"));
  ASSERT_THAT(mixed, IsOk());
  EXPECT_EQ(mixed->valid_indexes, (std::vector<std::uint32_t>{1, 2, 3}));
  EXPECT_EQ(hex(mixed->encode_to_vec()), "22 03 01 02 03");

  auto bad_enum = KeyIndexList::decode(unhex("28 03"));
  ASSERT_THAT(bad_enum, IsOk());
  EXPECT_FALSE(bad_enum->field5.has_value());
  auto good_enum = KeyIndexList::decode(unhex("28 01"));
  ASSERT_THAT(good_enum, IsOk());
  EXPECT_EQ(good_enum->field5, KEY_INDEX_LIST_FIELD5_1);

  auto no_field1 = KeyIndexList::decode(unhex("10 05 18 02 20 04"));
  ASSERT_THAT(no_field1, IsOk());
  EXPECT_FALSE(no_field1->field1.has_value());
  EXPECT_EQ(no_field1->field2, 5u);

  auto wide = KeyIndexList::decode(unhex("08 FF FF FF FF FF FF FF FF FF 01 10 FF FF FF FF FF FF FF FF FF 01"));
  ASSERT_THAT(wide, IsOk());
  EXPECT_EQ(wide->field1, 0xFFFFFFFFu);
  EXPECT_EQ(wide->field2, ~0ULL);
}

TEST(SchemaMessages, HistorySyncConfigDecoding) {
  auto h = HistorySyncConfig::decode(unhex("D8 01 05 DA 01 00 E0 01 01 BA 01 01 61 BA 01 01 62 BA 01 01 63"));
  ASSERT_THAT(h, IsOk());
  EXPECT_EQ(h->field28, true);
  EXPECT_EQ(h->field23, (std::vector<std::string>{"a", "b", "c"}));
  auto minus_one = HistorySyncConfig::decode(unhex("08 FF FF FF FF FF FF FF FF FF 01"));
  ASSERT_THAT(minus_one, IsOk());
  EXPECT_EQ(hex(minus_one->encode_to_vec()), "08 FF FF FF FF 0F");
}

}  // namespace
}  // namespace message_schema
