// The content digest: copies of one message that differ only by the sender-key distribution match, and an
// encoding it cannot walk is digested whole.
#include "orvalis/message/content_digest.h"

#include <gtest/gtest.h>

#include "message_schema/message.schema.h"
#include "zadazi/crypto/digest.h"

namespace orvalis::message {
namespace {

ContentDigest sha16(std::span<const std::uint8_t> bytes) {
  const auto full = zadazi::crypto::sha256(bytes);
  ContentDigest out{};
  std::copy_n(full.begin(), 16, out.begin());
  return out;
}

message_schema::Message text_message(std::string t) {
  message_schema::Message m;
  m.text = std::move(t);
  return m;
}

TEST(ContentDigest, TheDistributionDoesNotChangeTheDigest) {
  auto plain = text_message("hello");
  auto with_key = plain;
  with_key.field2.emplace();
  with_key.field2->field1 = "120363000111@g.us";
  with_key.field2->field2 = std::string(40, '\x33');
  EXPECT_EQ(message_content_digest(plain), message_content_digest(with_key));
  EXPECT_NE(message_content_digest(plain), message_content_digest(text_message("hello!")));

  // Without field 2: SHA-256 over the encoding, cut to 16 bytes; an empty message digests no bytes.
  const auto encoded = plain.encode_to_vec();
  EXPECT_EQ(message_content_digest(plain), sha16(encoded));
  EXPECT_EQ(message_content_digest(message_schema::Message{}), sha16({}));
}

TEST(ContentDigest, TheWalkLeavesOutOnlyTheLengthDelimitedFieldTwo) {
  // field 1 "a", field 2 bytes {9}, field 5 varint 1.
  const std::vector<std::uint8_t> encoded{0x0a, 0x01, 'a', 0x12, 0x01, 0x09, 0x28, 0x01};
  const std::vector<std::uint8_t> kept{0x0a, 0x01, 'a', 0x28, 0x01};
  EXPECT_EQ(digest_encoded_message(encoded, true), sha16(kept));
  EXPECT_EQ(digest_encoded_message(encoded, false), sha16(encoded));
  // Field 2 as a varint is not the distribution: it stays.
  const std::vector<std::uint8_t> varint_two{0x0a, 0x01, 'a', 0x10, 0x07};
  EXPECT_EQ(digest_encoded_message(varint_two, true), sha16(varint_two));
  // A group (wire types 3 and 4) is walked over whole.
  const std::vector<std::uint8_t> grouped{0x1b, 0x08, 0x01, 0x1c, 0x12, 0x00};
  EXPECT_EQ(digest_encoded_message(grouped, true), sha16(std::vector<std::uint8_t>{0x1b, 0x08, 0x01, 0x1c}));
}

TEST(ContentDigest, MalformedEncodingsAreDigestedWhole) {
  const std::vector<std::vector<std::uint8_t>> cases{
      {0x12, 0x05, 0x01},                                // a length past the end
      {0x00, 0x01},                                      // field number 0
      {0x0e, 0x01},                                      // wire type 6
      {0x0f, 0x01},                                      // wire type 7
      {0x12, 0x00, 0x80, 0x80, 0x80, 0x80, 0x80, 0x01},  // a key above 32 bits
      {0x12, 0x00, 0x1c},                                // an end of group with no start
      {0x12, 0x00, 0x1b, 0x08},                          // a group that never ends
  };
  for (const auto& bytes : cases) EXPECT_EQ(digest_encoded_message(bytes, true), sha16(bytes));

  std::vector<std::uint8_t> deep;
  for (int i = 0; i < 101; ++i) deep.push_back(0x1b);
  EXPECT_EQ(digest_encoded_message(deep, true), sha16(deep));  // nesting past 100
}

TEST(ContentDigest, ALargeMessageLeavesTheScratchAtItsBound) {
  auto big = text_message(std::string(200'000, 'x'));
  std::vector<std::uint8_t> scratch;
  EXPECT_EQ(encode_message_for_digest(big, scratch), sha16(big.encode_to_vec()));
  EXPECT_EQ(message_content_digest(big), sha16(big.encode_to_vec()));
  // The next call on this thread starts from a buffer cut back to its bound.
  EXPECT_EQ(message_content_digest(text_message("small")), sha16(text_message("small").encode_to_vec()));
}

}  // namespace
}  // namespace orvalis::message
