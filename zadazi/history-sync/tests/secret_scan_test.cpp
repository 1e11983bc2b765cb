#include "zadazi/history_sync/secret_scan.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "message_schema/context_info.schema.h"
#include "message_schema/media.schema.h"
#include "message_schema/message.schema.h"
#include "message_schema/message_context_info.schema.h"
#include "platform/log/testing.h"
#include "test_bytes.h"

namespace zadazi::history_sync {
namespace {

using namespace test_bytes;
using Kind = ScanOutcome::Kind;

const Bytes kSecret(32, 0x5A);

Bytes key(std::string_view id, bool from_me = false) {
  return cat({from_me ? varint_field(2, 1) : Bytes{}, field(3, text(id)), field(4, text("p@s.whatsapp.net"))});
}
Bytes context_block(const Bytes& secret, bool bot = false) {
  return field(35, cat({field(3, secret), bot ? varint_field(7, 1) : Bytes{}}));
}
// Field 3 (an image) whose context (17) carries the given field-22 values.
Bytes image_with_flags(std::initializer_list<std::uint64_t> values) {
  Bytes context;
  for (auto v : values) context = cat({context, varint_field(22, v)});
  return field(3, field(17, context));
}
Bytes wrap(std::uint32_t wrapper, const Bytes& inner) { return field(wrapper, field(wrapper == 31 ? 2 : 1, inner)); }
Bytes history(const Bytes& key_bytes, std::optional<Bytes> message, std::optional<Bytes> secret49) {
  return field(1, cat({field(1, key_bytes), message ? field(2, *message) : Bytes{}, varint_field(3, 1700000000),
                       field(5, text("participant")), secret49 ? field(49, *secret49) : Bytes{}}));
}

TEST(HistorySecretScan, Outcomes) {
  struct Case {
    const char* name;
    Bytes payload;
    Kind kind;
  };
  Bytes wrapped39 = image_with_flags({0});
  for (int i = 0; i < 39; ++i) wrapped39 = wrap(40, wrapped39);
  const Bytes wrapped40 = wrap(53, wrapped39);
  const std::vector<Case> cases = {
      {"empty", {}, Kind::Skip},
      {"no field 1", varint_field(2, 1), Kind::Skip},
      {"field 1 as a varint", varint_field(1, 1), Kind::Skip},
      {"secret and key, no message", history(key("ID"), std::nullopt, kSecret), Kind::Found},
      {"no secret anywhere", history(key("ID"), text(""), std::nullopt), Kind::Skip},
      {"no message id", history(field(4, text("x")), std::nullopt, kSecret), Kind::Skip},
      {"id not UTF-8", history(field(3, Bytes{0xC3, 0x28}), std::nullopt, kSecret), Kind::Skip},
      {"participant not UTF-8", field(1, cat({field(1, key("ID")), field(5, Bytes{0xFF}), field(49, kSecret)})),
       Kind::Skip},
      {"message twice", field(1, cat({field(1, key("ID")), field(2, {}), field(2, {}), field(49, kSecret)})),
       Kind::FullDecode},
      {"forwarded content", history(key("ID"), image_with_flags({1}), kSecret), Kind::Skip},
      {"last flag decides", history(key("ID"), image_with_flags({1, 0}), kSecret), Kind::Found},
      {"only the innermost level counts",
       history(key("ID"), cat({image_with_flags({1}), wrap(40, image_with_flags({0}))}), kSecret), Kind::Found},
      {"39 wrappers", history(key("ID"), wrapped39, kSecret), Kind::Found},
      {"40 wrappers", history(key("ID"), wrapped40, kSecret), Kind::FullDecode},
      {"the same wrapper twice", history(key("ID"), cat({wrap(40, {}), wrap(40, {})}), kSecret), Kind::FullDecode},
      {"inner message twice in one wrapper", history(key("ID"), field(40, cat({field(1, {}), field(1, {})})), kSecret),
       Kind::FullDecode},
      {"group in the message", history(key("ID"), Bytes{0x5B, 0x5C}, kSecret), Kind::FullDecode},
      {"group at the top", cat({history(key("ID"), std::nullopt, kSecret), Bytes{0x13, 0x14}}), Kind::FullDecode},
      {"truncated", Bytes{0x0A, 0x05, 0x01}, Kind::Skip},
      {"field 22 with another wire type", history(key("ID"), field(3, field(17, field(22, {}))), kSecret), Kind::Skip},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(extract_history_secret_candidate(c.payload).kind, c.kind);
  }
}

TEST(HistorySecretScan, CandidateFields) {
  const Bytes payload = history(key("3EB0ID", true), std::nullopt, kSecret);
  const auto r = extract_history_secret_candidate(payload);
  ASSERT_EQ(r.kind, Kind::Found);
  EXPECT_EQ(r.candidate.message_id, "3EB0ID");
  EXPECT_EQ(r.candidate.key_participant, "p@s.whatsapp.net");
  EXPECT_EQ(r.candidate.participant, "participant");
  EXPECT_EQ(r.candidate.timestamp, 1700000000u);
  EXPECT_TRUE(r.candidate.from_me);
  EXPECT_EQ(Bytes(r.candidate.secret.begin(), r.candidate.secret.end()), kSecret);
  EXPECT_FALSE(r.candidate.special_content);
  EXPECT_FALSE(r.candidate.bot_marker);
  // Views into the payload.
  EXPECT_GE(static_cast<const void*>(r.candidate.message_id.data()), static_cast<const void*>(payload.data()));

  const Bytes other(32, 0x11);
  const Bytes with_context = history(key("ID"), context_block(other), std::nullopt);
  const auto from_context = extract_history_secret_candidate(with_context);
  ASSERT_EQ(from_context.kind, Kind::Found);
  EXPECT_EQ(Bytes(from_context.candidate.secret.begin(), from_context.candidate.secret.end()), other);

  // Field 49 wins over the context block.
  const Bytes with_both = history(key("ID"), context_block(other), kSecret);
  const auto both = extract_history_secret_candidate(with_both);
  ASSERT_EQ(both.kind, Kind::Found);
  EXPECT_EQ(Bytes(both.candidate.secret.begin(), both.candidate.secret.end()), kSecret);
}

TEST(HistorySecretScan, SpecialContentAndBotMarker) {
  const auto inside = extract_history_secret_candidate(history(key("ID"), wrap(40, field(49, {})), kSecret));
  ASSERT_EQ(inside.kind, Kind::Found);
  EXPECT_TRUE(inside.candidate.special_content);
  const auto outside =
      extract_history_secret_candidate(history(key("ID"), cat({field(49, {}), wrap(40, {})}), kSecret));
  ASSERT_EQ(outside.kind, Kind::Found);
  EXPECT_FALSE(outside.candidate.special_content);

  const auto bot_outer =
      extract_history_secret_candidate(history(key("ID"), context_block(kSecret, true), std::nullopt));
  ASSERT_EQ(bot_outer.kind, Kind::Found);
  EXPECT_TRUE(bot_outer.candidate.bot_marker);
  const auto bot_inner =
      extract_history_secret_candidate(history(key("ID"), wrap(31, context_block(kSecret, true)), kSecret));
  ASSERT_EQ(bot_inner.kind, Kind::Found);
  EXPECT_TRUE(bot_inner.candidate.bot_marker);
}

TEST(HistorySecretScan, UnknownWireTypeWarns) {
  platform::log::testing::CapturingLogger logger;
  platform::log::testing::ScopedLogger scope(&logger, platform::log::Level::Trace);
  const auto r =
      extract_history_secret_candidate(history(cat({field(3, text("ID")), Bytes{0x0F}}), std::nullopt, kSecret));
  EXPECT_EQ(r.kind, Kind::Skip);
  const auto records = logger.take();
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].level, platform::log::Level::Warn);
  EXPECT_EQ(records[0].target, "zadazi::history_sync");
  EXPECT_EQ(records[0].message, "Unknown wire type 7 in history sync, cannot skip");
}

TEST(HistorySecretScan, DecodedFormPredicates) {
  using message_schema::Message;
  Message m;
  EXPECT_FALSE(message_has_bot_marker(m));
  EXPECT_FALSE(innermost_has_special_content(m));
  EXPECT_FALSE(innermost_context_flag_set(m));

  Message& inner = m.wrapper_40.emplace().message.emplace();
  inner.poll_creation_message_64.emplace();
  inner.image_message.emplace().context_info.emplace().forwarded = true;
  inner.message_context_info.emplace().field7.emplace();
  EXPECT_TRUE(message_has_bot_marker(m));
  EXPECT_TRUE(innermost_has_special_content(m));
  EXPECT_TRUE(innermost_context_flag_set(m));

  // 59 is not among the slots: its content counts as the outer level's.
  Message not_a_slot;
  not_a_slot.view_once_wrapper_59.emplace().message.emplace().event_message.emplace();
  EXPECT_FALSE(innermost_has_special_content(not_a_slot));

  // When the 40 steps are used up, no flag is reported.
  Message deep;
  Message* at = &deep;
  for (int i = 0; i < 40; ++i) at = &at->wrapper_58.emplace().message.emplace();
  at->image_message.emplace().context_info.emplace().forwarded = true;
  EXPECT_FALSE(innermost_context_flag_set(deep));
  Message shallower;
  at = &shallower;
  for (int i = 0; i < 39; ++i) at = &at->wrapper_58.emplace().message.emplace();
  at->image_message.emplace().context_info.emplace().forwarded = true;
  EXPECT_TRUE(innermost_context_flag_set(shallower));
}

}  // namespace
}  // namespace zadazi::history_sync
