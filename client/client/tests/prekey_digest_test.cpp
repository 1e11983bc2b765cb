// The digest reply reader and the public-key scan of a stored pre-key record.
#include <gtest/gtest.h>

#include "orvalis/client/prekey_digest.h"

namespace orvalis::client {
namespace {

using zadazi::binary::Node;
using zadazi::binary::NodeBuilder;
using Bytes = std::vector<std::uint8_t>;

Node leaf(std::string_view tag, Bytes bytes) {
  NodeBuilder b(tag);
  b.bytes_content(std::move(bytes));
  return b.build();
}
Node parent(std::string_view tag, std::vector<Node> children) {
  NodeBuilder b(tag);
  b.children(std::move(children));
  return b.build();
}
Node reply(std::vector<Node> digest_children) { return parent("iq", {parent("digest", std::move(digest_children))}); }

TEST(PreKeyDigestReader, ReadsEveryField) {
  NodeBuilder text_id("id");
  text_id.text_content("7");
  const auto read = parse_prekey_digest_response(
      reply({leaf("registration", {1, 2, 3}), leaf("identity", {9}),
             parent("skey", {leaf("id", {0, 0, 1, 0}), leaf("value", {4, 4}), leaf("signature", {})}),
             parent("list", {leaf("id", {0, 0, 0, 5}), leaf("anything", {1, 2, 3, 4, 5}), text_id.build(),
                             leaf("id", {0, 0, 0, 5})}),
             leaf("hash", {0xaa})}));
  ASSERT_TRUE(read) << read.error();
  EXPECT_EQ(read->registration_id, 66051u) << "three bytes read as a 24-bit number";
  EXPECT_EQ(read->identity, Bytes{9});
  EXPECT_EQ(read->signed_id, 256u);
  EXPECT_EQ(read->signed_value, (Bytes{4, 4}));
  EXPECT_TRUE(read->signed_signature.empty());
  EXPECT_EQ(read->ids, (std::vector<std::uint32_t>{5, 0x01020304, 0, 5})) << "five bytes use the first four";
  EXPECT_EQ(read->hash, Bytes{0xaa});
}

TEST(PreKeyDigestReader, RefusalsNameWhatIsMissing) {
  struct Row {
    Node reply;
    std::string error;
  };
  Row rows[] = {
      {parent("iq", {}), "missing <digest> child in response"},
      {parent("iq", {NodeBuilder("digest").build()}), "<registration> child not found"},
      {reply({leaf("identity", {1}), leaf("hash", {1})}), "<registration> child not found"},
      {reply({leaf("registration", {1}), leaf("hash", {1})}), "<identity> child not found"},
      {reply({leaf("registration", {1}), leaf("identity", {}), leaf("hash", {1})}), "missing or empty bytes in <identity>"},
      {reply({leaf("registration", {1}), leaf("identity", {1})}), "<hash> child not found"},
      {reply({leaf("registration", {1}), leaf("identity", {1}), leaf("hash", {})}), "missing or empty bytes in <hash>"},
  };
  for (const auto& row : rows) {
    const auto read = parse_prekey_digest_response(row.reply);
    ASSERT_FALSE(read) << row.error;
    EXPECT_EQ(read.error(), row.error);
  }
}

TEST(PreKeyRecordScan, TheLastField2IsThePublicKey) {
  const Bytes record{0x08, 0x07, 0x12, 0x02, 0xab, 0xcd, 0x1a, 0x01, 0x00, 0x12, 0x01, 0xef};
  const auto key = prekey_record_public_key(record);
  ASSERT_TRUE(key);
  EXPECT_EQ(Bytes(key->begin(), key->end()), Bytes{0xef});
  EXPECT_FALSE(prekey_record_public_key(Bytes{0x08, 0x07}));                // no field 2
  EXPECT_FALSE(prekey_record_public_key(Bytes{0x12, 0x05, 0x01}));          // cut short
  EXPECT_FALSE(prekey_record_public_key(Bytes{0x08, 0x80}));                // unfinished varint
  EXPECT_FALSE(prekey_record_public_key(Bytes{0x0b}));                      // group wire type
}

}  // namespace
}  // namespace orvalis::client
