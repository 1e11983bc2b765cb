#include "zadazi/messages/plaintext.h"

#include <gtest/gtest.h>

#include <array>
#include <string>
#include <vector>

#include "message_schema/control_message.schema.h"
#include "message_schema/message.schema.h"
#include "message_schema/message_context_info.schema.h"

namespace zadazi::messages {
namespace {

using Bytes = std::vector<std::uint8_t>;
using message_schema::Message;

Bytes cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}
Bytes field(std::uint8_t number, const Bytes& body) {
  Bytes out = {static_cast<std::uint8_t>(number << 3 | 2)};
  std::size_t n = body.size();
  for (; n >= 0x80; n >>= 7) out.push_back(static_cast<std::uint8_t>(n | 0x80));
  out.push_back(static_cast<std::uint8_t>(n));
  return cat({out, body});
}
std::string text_of(Slice s) { return std::string(s.begin(), s.end()); }

template <std::size_t N>
FieldPath path(const std::array<std::uint32_t, N>& p) {
  return p;
}

TEST(PlaintextPaths, FindCollectAndSkip) {
  // 12 { 6 { 11 "A" } 3 varint } 12 { 6 { 11 "B" } } and a varint 2, a fixed32 9 in between.
  const Bytes pt = cat({field(12, cat({field(6, field(11, {'A'})), {0x18, 0x01}})),
                        {0x10, 0x7F, 0x4D, 1, 2, 3, 4},
                        field(12, field(6, field(11, {'B'})))});
  const std::array<std::uint32_t, 3> payload = {12, 6, 11};
  const auto all = collect_path(pt, payload);
  ASSERT_TRUE(all);
  ASSERT_EQ(all->size(), 2u);
  EXPECT_EQ(text_of((*all)[0]), "A");
  EXPECT_EQ(text_of((*all)[1]), "B");
  // Zero-copy: the slices point into the plaintext.
  EXPECT_GE((*all)[0].data(), pt.data());
  EXPECT_LT((*all)[0].data(), pt.data() + pt.size());

  EXPECT_EQ(find_path(pt, payload), true);
  EXPECT_EQ(find_path(pt, path(std::array<std::uint32_t, 2>{12, 7})), false);
  EXPECT_EQ(find_path(pt, path(std::array<std::uint32_t, 1>{2})), false);  // a varint field 2 is not a path step
  EXPECT_EQ(find_path({}, payload), false);

  struct Bad {
    const char* name;
    Bytes bytes;
  };
  const std::vector<Bad> bad = {
      {"length beyond the buffer", {0x62, 0x09, 0x32}},
      {"truncated key", {0x80}},
      {"field number zero", {0x02, 0x00}},
      {"bad wire type", {0x0F}},
      {"truncated nested", field(12, {0x32, 0x05, 'x'})},
  };
  for (const auto& b : bad) {
    SCOPED_TRACE(b.name);
    EXPECT_FALSE(find_path(b.bytes, payload));
    EXPECT_FALSE(collect_path(b.bytes, payload));
    EXPECT_FALSE(strip_path(b.bytes, payload));
  }
}

TEST(PlaintextPaths, StripRewritesEnclosingLengths) {
  // Enclosing lengths of 133 and 130 (two varint bytes) shrink to 127 and 125 (one byte) when the 5-byte
  // field goes.
  const Bytes filler = field(1, Bytes(120, 'f'));
  const Bytes inner = cat({filler, field(11, {'a', 'b', 'c'}), field(2, {'z'})});
  ASSERT_EQ(inner.size(), 130u);
  const Bytes pt = cat({{0x08, 0x01}, field(12, field(6, inner)), {0x18, 0x02}});
  ASSERT_EQ(pt[3], 0x85);
  ASSERT_EQ(pt[6], 0x82);
  const std::array<std::uint32_t, 3> payload = {12, 6, 11};

  const auto s = strip_path(pt, payload);
  ASSERT_TRUE(s);
  ASSERT_TRUE(s->removed);
  EXPECT_EQ(std::string(pt.begin() + static_cast<std::ptrdiff_t>(s->removed->start),
                        pt.begin() + static_cast<std::ptrdiff_t>(s->removed->end)),
            "abc");
  ASSERT_TRUE(s->rewritten);
  const Bytes inner_after = cat({filler, field(2, {'z'})});
  const Bytes expected = cat({{0x08, 0x01}, field(12, field(6, inner_after)), {0x18, 0x02}});
  ASSERT_EQ(expected[3], 127);
  ASSERT_EQ(expected[5], 125);
  EXPECT_EQ(*s->rewritten, expected);
  // The rewritten buffer still walks, without the payload.
  EXPECT_EQ(find_path(*s->rewritten, payload), false);
  EXPECT_EQ(find_path(*s->rewritten, path(std::array<std::uint32_t, 3>{12, 6, 2})), true);

  const auto nothing = strip_path(expected, payload);
  ASSERT_TRUE(nothing);
  EXPECT_FALSE(nothing->removed);
  EXPECT_FALSE(nothing->rewritten);

  // Only the first occurrence goes; a length that grows past one byte is written in two.
  const Bytes twice = cat({field(11, {'1'}), field(11, {'2'})});
  const auto first = strip_path(twice, path(std::array<std::uint32_t, 1>{11}));
  ASSERT_TRUE(first && first->rewritten);
  EXPECT_EQ(*first->rewritten, field(11, {'2'}));
}

Message notification_message(std::string payload) {
  Message m;
  auto& n = m.protocol_message.emplace().history_sync_notification.emplace();
  n.direct_path = "/v/t62";
  n.sync_type = 3;
  n.inline_payload = std::move(payload);
  n.progress = 40;
  return m;
}

TEST(InlineHistoryNotification, PayloadIsASliceOfThePlaintext) {
  const std::string payload(300, 'p');
  for (const bool device_sent : {false, true}) {
    SCOPED_TRACE(device_sent ? "device-sent" : "plain");
    Message m = notification_message(payload);
    if (device_sent) {
      Message outer;
      outer.field31.emplace().message = std::move(m);
      m = std::move(outer);
    }
    const auto plaintext = base::Bytes::from_vector(m.encode_to_vec());
    const auto r = decode_inline_history_notification(plaintext);
    ASSERT_TRUE(r) << r.error().message();
    ASSERT_TRUE(r->inline_payload);
    EXPECT_EQ(std::string(r->inline_payload->begin(), r->inline_payload->end()), payload);
    EXPECT_GE(r->inline_payload->data(), plaintext.data());
    EXPECT_LE(r->inline_payload->end(), plaintext.end());
    EXPECT_EQ(r->inline_payload->owner(), plaintext.owner());
    const auto* n = r->notification();
    ASSERT_NE(n, nullptr);
    EXPECT_FALSE(n->inline_payload);
    EXPECT_EQ(n->direct_path, "/v/t62");
    EXPECT_EQ(n->progress, 40u);
    EXPECT_EQ(device_sent, r->message->field31.has_value());

    const auto listed = extract_history_notifications(plaintext.span());
    ASSERT_TRUE(listed);
    ASSERT_EQ(listed->size(), 1u);
  }
}

TEST(InlineHistoryNotification, WithoutPayloadOrNotification) {
  Message plain;
  plain.text = "hello";
  const auto r = decode_inline_history_notification(base::Bytes::from_vector(plain.encode_to_vec()));
  ASSERT_TRUE(r);
  EXPECT_EQ(r->notification(), nullptr);
  EXPECT_FALSE(r->inline_payload);
  EXPECT_EQ(r->message->text, "hello");

  Message no_inline;
  no_inline.protocol_message.emplace().history_sync_notification.emplace().direct_path = "/d";
  const auto n = decode_inline_history_notification(base::Bytes::from_vector(no_inline.encode_to_vec()));
  ASSERT_TRUE(n);
  ASSERT_NE(n->notification(), nullptr);
  EXPECT_FALSE(n->inline_payload);

  for (const Bytes& bad : {Bytes{0x0a, 0x05}, Bytes{0x62, 0x03, 0x32, 0x09}}) {
    const auto e = decode_inline_history_notification(base::Bytes::copy_from(bad));
    ASSERT_FALSE(e);
    EXPECT_TRUE(std::string(e.error().message()).starts_with("Failed to decode decrypted plaintext: "));
  }
}

TEST(UnwrapDeviceSent, InnerMessageWithMergedContext) {
  Message outer;
  outer.message_context_info.emplace().message_secret = "outer-secret";
  outer.message_context_info->duration_seconds = 5;
  Message& inner = outer.field31.emplace().message.emplace();
  inner.text = "inner";
  inner.message_context_info.emplace().message_secret = "inner-secret";
  const Message u = unwrap_device_sent(outer);
  EXPECT_EQ(u.text, "inner");
  ASSERT_TRUE(u.message_context_info);
  EXPECT_EQ(u.message_context_info->message_secret, "inner-secret");
  EXPECT_EQ(u.message_context_info->duration_seconds, 5u);

  Message plain;
  plain.text = "as is";
  plain.field31.emplace();  // no inner message
  EXPECT_EQ(unwrap_device_sent(plain), plain);
}

TEST(CompanionDisplayName, CustomNameOrPlatform) {
  struct Case {
    std::optional<std::uint32_t> browser;
    std::int32_t platform;
    std::optional<std::string_view> custom;
    const char* expected;
  };
  const Case cases[] = {
      {0, 0, "Work laptop", "Chrome (Work laptop)"},
      {5, 0, "Mac", "Safari (Mac)"},
      {7, 0, "Desk", "Chrome (Desk)"},
      {9, 0, "Tablet", "Android (Tablet)"},
      {1, 0, "   ", "Edge (Linux)"},
      {2, 0, std::nullopt, "Firefox (Linux)"},
      {std::nullopt, 6, "Home", "Edge (Home)"},     // platform type 6 defaults to browser code 1
      {std::nullopt, 30, "Home", "Chrome (Home)"},  // the catch-all entry
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.expected);
    EXPECT_EQ(companion_display_name(c.browser, c.platform, c.custom), c.expected);
  }
}

}  // namespace
}  // namespace zadazi::messages
