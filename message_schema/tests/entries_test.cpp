#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <velmora_test/expected_matchers.h>

#include "message_schema/app_entries.h"
#include "message_schema/app_state_entries.h"
#include "message_schema/client_payload.schema.h"
#include "message_schema/common.schema.h"
#include "message_schema/control_message.schema.h"
#include "message_schema/document_field.h"
#include "message_schema/enum_checks.h"
#include "message_schema/history_sync.schema.h"
#include "message_schema/history_sync_entries.h"
#include "message_schema/identity_entries.h"
#include "message_schema/login_entries.h"
#include "message_schema/message.schema.h"
#include "message_schema/message_context_info.schema.h"
#include "message_schema/sync_action.schema.h"
#include "message_schema/web_message_info.schema.h"
#include "test_bytes.h"

namespace message_schema {
namespace {

using test::hex;
using test::unhex;
using velmora_test::IsOk;

TEST(SchemaEntries, SyncActionPayloadWritesEveryField) {
  SyncActionValue empty;
  EXPECT_EQ(hex(encode_sync_action_payload({}, empty, 0)), "0A 00 12 00 1A 00 20 00");
  SyncActionValue star;
  star.timestamp = 1;
  star.star_action.emplace().starred = true;
  const auto index = unhex("5B 22 73 22 5D");  // ["s"]
  const Output bytes = encode_sync_action_payload(index, star, -1);
  EXPECT_EQ(hex(bytes), "0A 05 5B 22 73 22 5D 12 06 08 01 12 02 08 01 1A 00 20 FF FF FF FF FF FF FF FF FF 01");
  EXPECT_EQ(bytes.capacity(), bytes.size());
  auto payload = decode_sync_action_payload(bytes);
  ASSERT_THAT(payload, IsOk());
  EXPECT_EQ(payload->version, -1);
  ASSERT_TRUE(payload->value);
  EXPECT_EQ(*payload->value, star);
}

TEST(SchemaEntries, AppStateContainers) {
  auto patch = decode_app_state_payload(unhex("0A 02 08 05 12 04 08 01 12 00 12 00 1A 00 40 07"));
  ASSERT_THAT(patch, IsOk());
  ASSERT_EQ(patch->mutations.size(), 2u);
  EXPECT_EQ(patch->mutations[0].operation, SyncdMutation::REMOVE);
  EXPECT_EQ(patch->version->version, 5u);
  EXPECT_TRUE(patch->external_mutations.has_value());
  EXPECT_EQ(patch->device_index, 7u);

  auto mutations = decode_external_mutations(unhex("0A 02 08 00 0A 02 08 09 10 01"));
  ASSERT_THAT(mutations, IsOk());
  ASSERT_EQ(mutations->size(), 2u);
  EXPECT_EQ(mutations->at(1).operation, 9);  // an unlisted operation is kept, for the processor to judge

  auto recovery = decode_snapshot_recovery_payload(unhex("0A 02 08 02"));
  ASSERT_THAT(recovery, IsOk());
  EXPECT_EQ(recovery->version->version, 2u);
  // A whole rebuilt collection: its name, one entry with its plain-text payload, and the trailing bytes.
  const Output full = unhex("0A 02 08 07 12 07 72 65 67 75 6C 61 72 1A 08 0A 03 0A 01 69 12 01 AA 22 01 BB");
  auto rebuilt = decode_snapshot_recovery_payload(full);
  ASSERT_THAT(rebuilt, IsOk());
  EXPECT_EQ(rebuilt->collection_name, "regular");
  ASSERT_EQ(rebuilt->mutations.size(), 1u);
  EXPECT_EQ(rebuilt->mutations[0].payload->index, std::string("i"));
  EXPECT_EQ(rebuilt->mutations[0].field2, std::string("\xAA"));
  EXPECT_FALSE(rebuilt->mutations[0].field3.has_value());
  EXPECT_EQ(rebuilt->field4, std::string("\xBB"));
  EXPECT_EQ(rebuilt->encode_to_vec(), full);
  // An entry that runs past its own length is cut off, even when the outer record holds enough bytes.
  EXPECT_FALSE(decode_snapshot_recovery_payload(unhex("1A 02 0A 03 0A 01 69")).has_value());
  auto snapshot = decode_app_state_snapshot(unhex("12 00 1A 01 4D"));
  ASSERT_THAT(snapshot, IsOk());
  EXPECT_EQ(snapshot->records.size(), 1u);
  EXPECT_FALSE(decode_app_state_payload(unhex("12 05 08 01")).has_value());
}

TEST(SchemaEntries, StatusPrivacyValueRoundTrips) {
  auto value = decode_status_privacy_action(unhex("08 07 12 01 61 30 01 30 09"));
  ASSERT_THAT(value, IsOk());
  EXPECT_EQ(value->mode, 7);  // open: an unrecognised mode is kept
  EXPECT_EQ(hex(value->encode_to_vec()), "08 07 12 01 61 30 01 30 09");
}

TEST(SchemaEntries, HistoryRecords) {
  auto conversation = decode_history_sync_conversation(unhex("0A 01 61 12 04 0A 02 12 00 30 03"));
  ASSERT_THAT(conversation, IsOk());
  EXPECT_EQ(conversation->chat_jid, "a");
  ASSERT_EQ(conversation->messages.size(), 1u);
  auto info = decode_web_message_info(unhex("0A 03 0A 01 62 12 02 0A 00 18 05"));
  ASSERT_THAT(info, IsOk());
  EXPECT_EQ(info->key->remote_jid, "b");
  EXPECT_EQ(info->timestamp, 5);
  auto history = decode_history_sync(unhex("08 02 12 00"));
  ASSERT_THAT(history, IsOk());
  EXPECT_EQ(history->conversations.size(), 1u);
}

TEST(SchemaEntries, LoginPayloadAndDeviceProps) {
  ClientPayload payload;
  payload.username = 42;
  EXPECT_EQ(hex(encode_login_payload(payload)), "08 2A");
  CompanionProps props;
  props.os = "Linx";
  props.require_full_sync = false;
  EXPECT_EQ(hex(encode_device_props(props)), "0A 04 4C 69 6E 78 20 00");
}

struct EnumRow {
  std::int32_t value;
  bool a, b, control, stub;
};

TEST(SchemaEntries, EnumSetsByName) {
  const EnumRow rows[] = {
      {0, true, true, true, true},       {1, true, true, false, true},     {3, true, false, true, true},
      {14, true, false, true, true},     {33, true, false, false, true},   {41, true, false, true, true},
      {42, false, false, true, true},    {44, false, false, true, true},   {45, true, false, false, true},
      {53, false, false, false, true},   {60, true, false, false, true},   {61, false, false, false, true},
      {228, false, false, false, true},  {229, false, false, false, false}, {230, false, false, false, true},
      {231, false, false, false, false}, {240, false, false, false, true},  {292, false, false, false, false},
      {293, false, false, false, true},  {294, false, false, false, false}, {-1, false, false, false, false},
      {INT32_MIN, false, false, false, false}, {INT32_MAX, false, false, false, false},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.value);
    EXPECT_EQ(known_enum_a_from_i32(row.value), row.a ? row.value : -1);
    EXPECT_EQ(known_enum_b_from_i32(row.value), row.b ? row.value : -1);
    EXPECT_EQ(control_message_type_from_i32(row.value).has_value(), row.control);
    EXPECT_EQ(stub_kind_is_valid(row.value).has_value(), row.stub);
    EXPECT_EQ(web_message_info_kind_known(row.value), row.stub ? row.value : -1);
  }
  for (std::int32_t v : {6, 7, 8, 9, 10}) EXPECT_EQ(known_enum_b_from_i32(v), v);
  for (std::int32_t v : {4, 5, 11}) EXPECT_EQ(known_enum_b_from_i32(v), -1);
}

TEST(SchemaEntries, StoredMessageKeepsOnlyKnownStubKinds) {
  const struct {
    const char* bytes;
    std::optional<std::int32_t> kept;
  } rows[] = {
      {"C0 01 E6 01", 230}, {"C0 01 E5 01", std::nullopt}, {"C0 01 A4 02", std::nullopt},
      {"C0 01 A6 02", std::nullopt}, {"C0 01 A5 02", 293}, {"C0 01 FF FF FF FF 0F", std::nullopt},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.bytes);
    auto info = decode_web_message_info(unhex(row.bytes));
    ASSERT_THAT(info, IsOk());
    std::optional<std::int32_t> kept;
    if (info->stub_kind) kept = static_cast<std::int32_t>(*info->stub_kind);
    EXPECT_EQ(kept, row.kept);
  }
  // The decoder accepts a stored message without content; the peer-data handler is the one that refuses it.
  auto bare = decode_web_message_info(unhex("0A 04 0A 02 61 62"));
  ASSERT_THAT(bare, IsOk());
  EXPECT_FALSE(bare->message);
}

TEST(SchemaEntries, SenderKeyDistributionBody) {
  auto body = decode_sender_key_distribution_body(unhex("08 07 10 03 1A 02 AA BB 22 01 05"));
  ASSERT_THAT(body, IsOk());
  EXPECT_EQ(body->id, 7u);
  EXPECT_EQ(body->iteration, 3u);
  EXPECT_EQ(*body->chain_key, "\xAA\xBB");
  EXPECT_EQ(*body->signing_key, "\x05");
  // Missing fields are the handler's to refuse, not the decoder's.
  auto empty = decode_sender_key_distribution_body({});
  ASSERT_THAT(empty, IsOk());
  EXPECT_FALSE(empty->id);
  const struct {
    const char* bytes;
    DecodeErrorKind kind;
  } errors[] = {
      {"00 01", DecodeErrorKind::InvalidFieldNumber},
      {"0E", DecodeErrorKind::InvalidWireType},
      {"22 05 01", DecodeErrorKind::UnexpectedEnd},
      {"08 FF FF FF FF FF FF FF FF FF FF", DecodeErrorKind::VarintTooLong},
  };
  for (const auto& row : errors) {
    SCOPED_TRACE(row.bytes);
    auto r = decode_sender_key_distribution_body(unhex(row.bytes));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, row.kind);
  }
  // Unknown groups nest up to the depth limit and no further.
  std::string deep;
  for (int i = 0; i < 100; ++i) deep += "2B ";
  for (int i = 0; i < 100; ++i) deep += "2C ";
  EXPECT_THAT(decode_sender_key_distribution_body(unhex(deep)), IsOk());
  std::string deeper = "2B " + deep + "2C";
  auto r = decode_sender_key_distribution_body(unhex(deeper));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, DecodeErrorKind::RecursionLimit);
}

TEST(SchemaEntries, MessageKeyLengthCountsEachSetField) {
  MessageKey key;
  EXPECT_EQ(encoded_len_checked(key), 0u);
  key.from_me = false;
  EXPECT_EQ(encoded_len_checked(key), 2u);
  key.remote_jid = std::string();
  EXPECT_EQ(encoded_len_checked(key), 4u);
  key.id = std::string(200, 'x');  // a two-byte length
  EXPECT_EQ(encoded_len_checked(key), 4u + 1 + 2 + 200);
  key.participant = "p";
  EXPECT_EQ(encoded_len_checked(key), 207u + 3);
  EXPECT_EQ(encoded_len_checked(key), key.encode_to_vec().size());
}

TEST(SchemaEntries, DocumentFieldKeys) {
  const struct {
    std::string_view key;
    DocumentField field;
  } rows[] = {
      {"media", DocumentField::kMedia},         {"file_name", DocumentField::kFileName},
      {"caption", DocumentField::kCaption},     {"pages", DocumentField::kPages},
      {"Media", DocumentField::kOther},         {"pages ", DocumentField::kOther},
      {"", DocumentField::kOther},              {"kind", DocumentField::kOther},
      {"file_nam", DocumentField::kOther},      {std::string_view("media\0", 6), DocumentField::kOther},
      {std::string_view("pag\0s", 5), DocumentField::kOther},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.key);
    EXPECT_EQ(document_field(row.key), row.field);
  }
  static_assert(document_field("caption") == DocumentField::kCaption);
}

TEST(SchemaEntries, MessageContextInfoMergesIntoAnExistingValue) {
  Message m;
  m.message_context_info.emplace().message_secret = std::string("s");
  ASSERT_THAT(m.message_context_info->merge_from_bytes(unhex("28 05")), IsOk());
  EXPECT_EQ(hex(m.message_context_info->encode_to_vec()), "1A 01 73 28 05");
  SizeCache cache;
  const std::uint32_t n = m.encoded_len_with_cache(cache);
  Output out;
  m.encode_raw(cache, out);
  EXPECT_EQ(out.size(), n);
  EXPECT_EQ(n, m.encoded_len());
}

}  // namespace
}  // namespace message_schema
