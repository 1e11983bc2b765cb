#include "zadazi/history_sync/scanner.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <string>
#include <vector>

#include "message_schema/history_sync.schema.h"
#include "platform/log/testing.h"
#include "test_bytes.h"

namespace zadazi::history_sync {
namespace {

using namespace test_bytes;
using message_schema::HistorySync;
using message_schema::HistorySyncConversation;

Bytes conversation(const std::string& id) {
  HistorySyncConversation c;
  c.chat_jid = id;
  return c.encode_to_vec();
}

std::string error_text(const HistorySyncError& e) { return e.message(); }

TEST(HistorySyncScanner, WalksFieldsToTheCleanEnd) {
  const Bytes plain = cat({{0x08, 0x03},
                           field(2, conversation("a@s.whatsapp.net")),
                           {0x2D, 1, 2, 3, 4},
                           {0x09, 1, 2, 3, 4, 5, 6, 7, 8},
                           field(9, {0xAA})});
  const Bytes blob = deflate(plain);
  HistorySyncScanner s(blob);
  struct Expect {
    std::uint32_t number, wire;
    std::size_t header, size;
  };
  const Expect expected[] = {
      {1, 0, 1, 2}, {2, 2, 2, 2 + conversation("a@s.whatsapp.net").size()}, {5, 5, 1, 5}, {1, 1, 1, 9}, {9, 2, 2, 3}};
  for (const auto& e : expected) {
    auto f = s.next_field();
    ASSERT_TRUE(f) << error_text(f.error());
    ASSERT_TRUE(*f);
    EXPECT_EQ((*f)->field_number, e.number);
    EXPECT_EQ((*f)->wire_type, e.wire);
    EXPECT_EQ((*f)->header_len, e.header);
    EXPECT_EQ((*f)->raw.size(), e.size);
  }
  for (int i = 0; i < 3; ++i) {
    auto end = s.next_field();
    ASSERT_TRUE(end);
    EXPECT_FALSE(*end);
  }
}

TEST(HistorySyncScanner, MalformedBlobs) {
  const Bytes whole = deflate(cat({field(2, conversation("x")), {0x08, 0x01}}));
  Bytes cut_between = deflate(cat({field(2, conversation("x"))}));
  cut_between.resize(cut_between.size() - 4);  // the Adler-32 trailer, i.e. the end marker, is gone
  struct Case {
    const char* name;
    Bytes blob;
    std::string error;
  };
  Bytes overlong_key = {0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x02};
  Bytes span_overflow = {0x0A, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x01};
  const std::vector<Case> cases = {
      {"empty blob", {}, "Malformed protobuf: zlib stream truncated (missing terminator)"},
      {"cut between fields", cut_between, "Malformed protobuf: zlib stream truncated (missing terminator)"},
      {"inside a conversation", deflate(cat({{0x12, 0x05, 0x0A}})),
       "Malformed protobuf: length-delimited field truncated"},
      {"inside a fixed64", deflate({0x09, 1, 2}), "Malformed protobuf: fixed64 field truncated"},
      {"inside a fixed32", deflate({0x0D, 1}), "Malformed protobuf: fixed32 field truncated"},
      {"inside a key", deflate({0x80}), "Malformed protobuf: truncated or overlong varint"},
      {"inside a length prefix", deflate({0x12, 0x80}), "Malformed protobuf: truncated or overlong varint"},
      {"tenth key byte 2", deflate(overlong_key), "Malformed protobuf: truncated or overlong varint"},
      {"group start", deflate({0x0B}), "Malformed protobuf: unknown wire type 3"},
      {"group end", deflate({0x0C}), "Malformed protobuf: unknown wire type 4"},
      {"wire type 7", deflate({0x0F}), "Malformed protobuf: unknown wire type 7"},
      {"span overflow", deflate(span_overflow),
       "Malformed protobuf: field span overflows: header=11, len=18446744073709551615"},
      {"not zlib", {0x01, 0x02, 0x03, 0x04}, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    HistorySyncScanner s(c.blob);
    std::expected<std::optional<HistoryField>, HistorySyncError> r;
    do r = s.next_field();
    while (r && *r);
    ASSERT_FALSE(r);
    if (c.error.empty()) {
      EXPECT_EQ(r.error().kind(), HistorySyncError::Kind::DecompressionError);
      EXPECT_TRUE(error_text(r.error()).starts_with("Failed to decompress history sync data: "));
    } else {
      EXPECT_EQ(error_text(r.error()), c.error);
    }
  }
  HistorySyncScanner fine(whole);
  EXPECT_TRUE(fine.next_field());
}

TEST(HistorySyncScanner, LargeFieldsAndTheInflateLimit) {
  // A conversation larger than the first buffer: the buffer grows until the whole field is in.
  HistorySyncConversation big;
  big.chat_jid = std::string(200000, 'c');
  const Bytes plain = field(2, big.encode_to_vec());
  const Bytes blob = deflate(plain);
  HistorySyncScanner s(blob);
  auto c = s.next_conversation();
  ASSERT_TRUE(c) << error_text(c.error());
  ASSERT_TRUE(*c);
  EXPECT_EQ((*c)->chat_jid->size(), 200000u);

  // Exactly the limit is accepted; one byte more is refused.
  auto at = [](std::size_t total) {
    Bytes p = field(9, Bytes(total - 5, 0));  // a one-byte key and a four-byte length prefix
    EXPECT_EQ(p.size(), total);
    return deflate(p);
  };
  const Bytes exact = at(kInflateLimit);
  HistorySyncScanner ok(exact);
  auto f = ok.next_field();
  ASSERT_TRUE(f) << error_text(f.error());
  EXPECT_TRUE(*f);
  auto end = ok.next_field();
  ASSERT_TRUE(end);
  EXPECT_FALSE(*end);
  const Bytes over = at(kInflateLimit + 1);
  HistorySyncScanner refused(over);
  auto g = refused.next_field();
  ASSERT_FALSE(g);
  EXPECT_EQ(g.error().kind(), HistorySyncError::Kind::DecompressionError);
  EXPECT_EQ(error_text(g.error()),
            "Failed to decompress history sync data: decompressed payload exceeds 67108864 bytes");
}

TEST(HistorySyncScanner, ConversationsSkipTheUndecodableAndRemainderKeepsTheRest) {
  platform::log::testing::CapturingLogger logger;
  platform::log::testing::ScopedLogger scope(&logger, platform::log::Level::Trace);
  const Bytes bad = {0x0A, 0x05, 'x'};  // field 1 runs past its end
  const Bytes plain = cat({{0x08, 0x02},
                           field(2, conversation("one")),
                           field(15, field(1, {'p'})),
                           field(2, bad),
                           {0x28, 0x07},
                           field(2, conversation("three"))});
  const Bytes blob = deflate(plain);
  HistorySyncScanner s(blob);
  std::vector<std::string> ids;
  for (;;) {
    auto c = s.next_conversation();
    ASSERT_TRUE(c) << error_text(c.error());
    if (!*c) break;
    ids.push_back(*(*c)->chat_jid);
  }
  EXPECT_EQ(ids, (std::vector<std::string>{"one", "three"}));
  std::size_t lines = 0;
  for (const auto& r : logger.take())
    if (r.target == "zadazi::history_sync" && r.message.starts_with("Skipping undecodable history-sync conversation: "))
      ++lines;
  EXPECT_EQ(lines, 1u);
  auto rest = std::move(s).remainder();
  ASSERT_TRUE(rest) << error_text(rest.error());
  EXPECT_TRUE(rest->conversations.empty());
  EXPECT_EQ(rest->field1, 2);
  EXPECT_EQ(rest->field5, 7u);
  ASSERT_EQ(rest->field15.size(), 1u);
  EXPECT_EQ(rest->field15[0].field1, "p");
}

TEST(HistorySyncScanner, RemainderRefusals) {
  const Bytes two = deflate(cat({field(2, conversation("a")), field(2, conversation("b"))}));
  HistorySyncScanner early(two);
  ASSERT_TRUE(early.next_conversation());
  auto r = std::move(early).remainder();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), HistorySyncError::Kind::UnreadConversations);
  EXPECT_EQ(error_text(r.error()), "remainder() called with unread conversations still in the stream");

  // A field 2 of wire type 0 is passed over by the walk, then refused by the decoder.
  const Bytes odd = deflate({0x10, 0x01, 0x28, 0x03});
  HistorySyncScanner s(odd);
  auto c = s.next_conversation();
  ASSERT_TRUE(c);
  EXPECT_FALSE(*c);
  auto rest = std::move(s).remainder();
  ASSERT_FALSE(rest);
  EXPECT_EQ(rest.error().kind(), HistorySyncError::Kind::ProtobufDecodeError);
  EXPECT_TRUE(error_text(rest.error()).starts_with("Failed to decode HistorySync protobuf: "));
}

}  // namespace
}  // namespace zadazi::history_sync
