// Deep copies and default instances of every schema type, walked through the field tables.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <velmora_test/expected_matchers.h>

#include <algorithm>
#include <initializer_list>
#include <map>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "message_schema/app_entries.h"
#include "message_schema/common.schema.h"
#include "message_schema/context_info.schema.h"
#include "message_schema/message.schema.h"
#include "message_schema/message_context_info.schema.h"
#include "message_schema/text_message.schema.h"
#include "random_fill.h"
#include "schema_types.h"
#include "test_bytes.h"

namespace message_schema {
namespace {

using test::hex;
using test::Owned;
using velmora_test::IsOk;

// Heap blocks a value owns: sub-message records, list buffers, map nodes and string buffers that do not fit
// inside the string object itself.
void owned_blocks(const MessageInfo& info, const void* msg, std::vector<const void*>& out);

void add_string(const std::string& s, std::vector<const void*>& out) {
  const char* d = s.data();
  const char* self = reinterpret_cast<const char*>(&s);
  if (d < self || d >= self + sizeof(std::string)) out.push_back(d);
}

template <typename T>
void add_list(const char* slot, std::vector<const void*>& out) {
  const auto& list = *reinterpret_cast<const std::vector<T>*>(slot);
  if (!list.empty()) out.push_back(list.data());
}

void add_scalar_list(FieldKind kind, const char* slot, std::vector<const void*>& out) {
  switch (kind) {
    case FieldKind::kBool:
      return;  // std::vector<bool> exposes no buffer; its copy is a plain container copy
    case FieldKind::kFloat:
      return add_list<float>(slot, out);
    case FieldKind::kDouble:
      return add_list<double>(slot, out);
    case FieldKind::kInt64:
    case FieldKind::kUint64:
    case FieldKind::kSint64:
    case FieldKind::kFixed64:
    case FieldKind::kSfixed64:
      return add_list<std::uint64_t>(slot, out);
    default:
      return add_list<std::uint32_t>(slot, out);
  }
}

void owned_field(const FieldInfo& f, const char* slot, std::vector<const void*>& out) {
  const bool list = f.label == FieldLabel::kRepeated || f.label == FieldLabel::kPacked;
  switch (f.kind) {
    case FieldKind::kString:
    case FieldKind::kBytes:
      if (f.label == FieldLabel::kOptional) {
        const auto& s = *reinterpret_cast<const std::optional<std::string>*>(slot);
        if (s) add_string(*s, out);
      } else if (list) {
        const auto& v = *reinterpret_cast<const std::vector<std::string>*>(slot);
        if (!v.empty()) out.push_back(v.data());
        for (const auto& s : v) add_string(s, out);
      } else {
        add_string(*reinterpret_cast<const std::string*>(slot), out);
      }
      return;
    case FieldKind::kMessage:
      if (f.label == FieldLabel::kOptional) {
        const void* sub = reinterpret_cast<const BoxBase*>(slot)->raw();
        if (sub != nullptr) {
          out.push_back(sub);
          owned_blocks(*f.message, sub, out);
        }
      } else {
        void* l = const_cast<char*>(slot);
        const std::size_t n = f.list->size(l);
        if (n > 0) out.push_back(f.list->at(l, 0));
        for (std::size_t i = 0; i < n; ++i) owned_blocks(*f.message, f.list->at(l, i), out);
      }
      return;
    case FieldKind::kStringMap:
      for (const auto& [k, v] : *reinterpret_cast<const std::map<std::string, std::string>*>(slot)) {
        out.push_back(&k);
        add_string(k, out);
        add_string(v, out);
      }
      return;
    default:
      if (list) add_scalar_list(f.kind, slot, out);
      return;
  }
}

void owned_blocks(const MessageInfo& info, const void* msg, std::vector<const void*>& out) {
  for (std::uint32_t i = 0; i < info.field_count; ++i) {
    owned_field(info.fields[i], static_cast<const char*>(msg) + info.fields[i].offset, out);
  }
}

std::vector<const void*> sorted_blocks(const MessageInfo& info, const void* msg) {
  std::vector<const void*> v;
  owned_blocks(info, msg, v);
  std::sort(v.begin(), v.end());
  return v;
}

// Runs first in this binary, so no default instance exists yet when the threads race for them.
TEST(SchemaDefaults, RacingThreadsShareOneInstancePerType) {
  const auto& types = test::schema_types();
  constexpr int kThreads = 6;
  std::vector<std::vector<const void*>> seen(kThreads, std::vector<const void*>(types.size()));
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      // Alternate directions so threads meet on the same empty slots.
      for (std::size_t k = 0; k < types.size(); ++k) {
        const std::size_t i = t % 2 == 0 ? k : types.size() - 1 - k;
        seen[t][i] = engine::default_instance(*types[i]);
      }
    });
  }
  for (auto& th : threads) th.join();
  for (std::size_t i = 0; i < types.size(); ++i) {
    SCOPED_TRACE(types[i]->name);
    for (int t = 1; t < kThreads; ++t) EXPECT_EQ(seen[t][i], seen[0][i]);
    EXPECT_EQ(engine::default_instance(*types[i]), seen[0][i]);
  }
}

TEST(SchemaCopy, EveryTypeCopiesWithoutSharingStorage) {
  std::size_t blocks_seen = 0;
  for (const MessageInfo* info : test::schema_types()) {
    SCOPED_TRACE(info->name);
    std::mt19937_64 rng(0xC0FFEE);
    for (int i = 0; i < 10; ++i) {
      auto* src = new Owned(*info);
      test::fill_random(*info, src->p, rng, {.depth = info->field_count > 40 ? 2 : 3, .max_list = 3, .max_map = 2});
      void* copy = engine::clone(*info, src->p);
      ASSERT_TRUE(engine::equal(*info, copy, src->p));
      const auto a = sorted_blocks(*info, src->p);
      const auto b = sorted_blocks(*info, copy);
      ASSERT_EQ(a.size(), b.size());
      blocks_seen += a.size();
      std::vector<const void*> shared;
      std::set_intersection(a.begin(), a.end(), b.begin(), b.end(), std::back_inserter(shared));
      EXPECT_TRUE(shared.empty()) << shared.size() << " blocks shared";
      // The copy outlives its source: any storage still shared would be read after free here.
      const Output bytes = engine::encode_to_vec(*info, src->p);
      delete src;
      EXPECT_EQ(engine::encode_to_vec(*info, copy), bytes);
      info->destroy(copy);
    }
  }
  EXPECT_GT(blocks_seen, 10000u);  // the walk reaches into the values it checks
}

TEST(SchemaCopy, MessageDeepCloneKeepsPresenceAsItIs) {
  Message empty;
  EXPECT_EQ(hex(empty.deep_clone().encode_to_vec()), "");
  Message blank_text;
  blank_text.text = "";
  EXPECT_EQ(hex(blank_text.deep_clone().encode_to_vec()), "0A 00");
  Message bare_wrapper;
  bare_wrapper.wrapper_40.emplace();
  const Message copy = bare_wrapper.deep_clone();
  ASSERT_TRUE(copy.wrapper_40.has_value());
  EXPECT_FALSE(copy.wrapper_40->message.has_value());

  // Taking field 35 out of a copy, as the send path does, leaves the source whole.
  Message with_secret;
  with_secret.message_context_info.emplace().message_secret = std::string(32, '\x07');
  Message stripped = with_secret.deep_clone();
  stripped.message_context_info.reset();
  EXPECT_EQ(stripped, Message{});
  ASSERT_TRUE(with_secret.message_context_info.has_value());
  EXPECT_EQ(with_secret.message_context_info->message_secret, std::string(32, '\x07'));
}

TEST(SchemaCopy, MessageDeepCloneOfAQuoteChain) {
  // A wrapper holding a text whose context quotes another text: every level is copied.
  Message quoting;
  auto& ctx = quoting.wrapper_40.emplace().message.emplace().text_message.emplace().context_info.emplace();
  ctx.quoted_message.emplace().text = "the quoted one";
  Message quote_copy = quoting.deep_clone();
  ASSERT_EQ(quote_copy, quoting);
  quote_copy.wrapper_40->message->text_message->context_info->quoted_message->text = "changed";
  EXPECT_EQ(*quoting.wrapper_40->message->text_message->context_info->quoted_message->text, "the quoted one");

  Message m;
  m.text = std::string(40, 'a');
  Message* at = &m;
  for (int i = 0; i < 5; ++i) {
    at = &at->wrapper_40.emplace().message.emplace();
    at->text = std::string(30 + i, 'b');
  }
  Message copy = m.deep_clone();
  EXPECT_EQ(copy, m);
  copy.wrapper_40->message->text = "changed";
  EXPECT_EQ(*m.wrapper_40->message->text, std::string(30, 'b'));
  EXPECT_NE(copy, m);
}

TEST(SchemaDefaults, EveryDefaultInstanceIsEmptyAndStaysSo) {
  for (const MessageInfo* info : test::schema_types()) {
    SCOPED_TRACE(info->name);
    const void* d = engine::default_instance(*info);
    Owned fresh(*info);
    EXPECT_TRUE(engine::equal(*info, d, fresh.p));
    EXPECT_EQ(engine::encode_to_vec(*info, d), engine::encode_to_vec(*info, fresh.p));
    // Equality with a filled value reads the default instance of every absent sub-message; none changes.
    std::mt19937_64 rng(7);
    Owned filled(*info);
    test::fill_random(*info, filled.p, rng, {.depth = 2});
    (void)engine::equal(*info, filled.p, fresh.p);
    EXPECT_EQ(engine::default_instance(*info), d);
    EXPECT_TRUE(engine::equal(*info, d, fresh.p));
  }
}

TEST(SchemaDefaults, AbsentSubMessageReadsAsItsDefault) {
  MessageField65 absent;
  MessageField65 empty_key;
  empty_key.key.emplace();
  EXPECT_EQ(absent, empty_key);
  MessageField65 keyed;
  keyed.key.emplace().from_me = false;
  EXPECT_NE(absent, keyed);
  EXPECT_NE(empty_key, keyed);

  Message without;
  Message with_empty;
  with_empty.field65.emplace();
  EXPECT_EQ(without, with_empty);
  EXPECT_EQ(hex(without.encode_to_vec()), "");
  EXPECT_EQ(hex(with_empty.encode_to_vec()), "8A 04 00");
  EXPECT_EQ(&Message::default_instance(), &Message::default_instance());
  EXPECT_EQ(&MessageKey::default_instance(), &default_instance<MessageKey>());
}

struct ErrorRow {
  const char* input;
  const char* error;
};

// Each input fails with exactly its error text.
template <typename Decode>
void expect_errors(Decode decode, std::initializer_list<ErrorRow> rows) {
  for (const ErrorRow& r : rows) {
    SCOPED_TRACE(r.input);
    auto got = decode(test::unhex(r.input));
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error().message(), r.error);
  }
}

TEST(SchemaAppEntries, StoredMessageRoundTrips) {
  Message m;
  m.text = "stored";
  m.field65.emplace().key.emplace().id = "3EB0";
  const auto bytes = encode_to_vec_app(m);
  ASSERT_TRUE(bytes.has_value());
  EXPECT_EQ(*bytes, m.encode_to_vec());
  EXPECT_EQ(bytes->capacity(), bytes->size());
  auto back = decode_message_app(*bytes);
  ASSERT_THAT(back, IsOk());
  EXPECT_EQ(*back, m);

  EXPECT_THAT(decode_message_app({}), IsOk());
  Output append = {0x01};
  m.encode_append(append);
  EXPECT_EQ(Output(append.begin() + 1, append.end()), *bytes);
}

TEST(SchemaAppEntries, SmallRecordsOfTheAccount) {
  auto mapping = decode_lid_migration_mapping(test::unhex("0A 06 08 01 10 02 18 03 0A 00 10 7F"));
  ASSERT_THAT(mapping, IsOk());
  ASSERT_EQ(mapping->entries.size(), 2u);
  EXPECT_EQ(mapping->entries[0].field3, 3u);
  EXPECT_EQ(mapping->field2, 127);
  // Field 1 of the message-secret payload is a fixed32; a varint there is refused.
  auto secret = MessageSecretMessage::decode(test::unhex("0D 01 00 00 00 12 01 49 1A 02 50 51"));
  ASSERT_THAT(secret, IsOk());
  EXPECT_EQ(secret->version, 1u);
  EXPECT_EQ(secret->enc_payload, std::string("PQ"));
  auto varint_version = MessageSecretMessage::decode(test::unhex("08 01"));
  ASSERT_FALSE(varint_version.has_value());
  EXPECT_EQ(varint_version.error().message(), "wire type mismatch on field 1: expected 5, got 0");
  MediaRetryRequest retry;
  retry.message_id = "3EB0";
  EXPECT_EQ(hex(retry.encode_to_vec()), "0A 04 33 45 42 30");
}

TEST(SchemaAppEntries, StickerRecords) {
  auto empty = decode_stored_sticker_app({});
  ASSERT_THAT(empty, IsOk());
  EXPECT_EQ(*empty, StoredStickerRecord{});
  auto stored = decode_stored_sticker_app(test::unhex("42 01 6B 48 80 80 80 20 55 00 00 80 3F 70 01"));
  ASSERT_THAT(stored, IsOk());
  EXPECT_EQ(stored->field8, "k");
  EXPECT_EQ(stored->file_length, 67108864u);
  EXPECT_EQ(stored->field10, 1.0f);
  EXPECT_EQ(stored->field14, true);
  // Booleans are true for any non-zero varint.
  auto favorite = decode_favorite_sticker_app(test::unhex("48 02 58 80 01 68 01"));
  ASSERT_THAT(favorite, IsOk());
  EXPECT_EQ(favorite->field9, true);
  EXPECT_EQ(favorite->field11, true);
  EXPECT_EQ(favorite->field13, true);

  std::string deep_group;
  for (int i = 0; i < 100; ++i) deep_group += "7B ";  // field 15, start group
  std::string deep_end;
  for (int i = 0; i < 100; ++i) deep_end += " 7C";
  EXPECT_THAT(decode_stored_sticker_app(test::unhex(deep_group + deep_end)), IsOk());
  auto too_deep = decode_stored_sticker_app(test::unhex("7B " + deep_group + deep_end + " 7C"));
  ASSERT_FALSE(too_deep.has_value());
  EXPECT_EQ(too_deep.error().message(), "recursion limit exceeded");

  expect_errors(decode_stored_sticker_app, {
                                               {"50 01", "wire type mismatch on field 10: expected 5, got 0"},
                                               {"55 00 00 80", "unexpected end of buffer"},
                                           });
}

TEST(SchemaAppEntries, StoredBytesThatDoNotDecodeGiveTheFirstError) {
  expect_errors(
      decode_message_app,
      {
          {"0A 02 C3", "unexpected end of buffer"},
          {"08 01", "wire type mismatch on field 1: expected 2, got 0"},
          {"0A 01 C3", "invalid UTF-8 in string field"},
          {"0A 00 42 80 80 80 80 08",
           "message length exceeds the size limit (2 GiB protobuf maximum, or a configured DecodeOptions limit)"},
      });
}

}  // namespace
}  // namespace message_schema
