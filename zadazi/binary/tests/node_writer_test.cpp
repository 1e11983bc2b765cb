// The writer's own decisions: list headers, the length forms of long texts and of byte content, and the
// three address forms of an attribute value.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "zadazi/binary/encoder.h"
#include "zadazi/binary/node.h"

namespace zadazi::binary {
namespace {

using Bytes = std::vector<std::uint8_t>;

std::expected<Bytes, BinaryError> write(const Node& node) {
  Bytes out;
  auto done = encode_node(out, node);
  if (!done) return std::unexpected(done.error());
  return out;
}

// A tag that no dictionary holds and that packs into no nibble or hex form: written raw.
constexpr std::string_view kTag = "zq";

Node with_jid(const Jid& jid) {
  Node n(kTag);
  n.attrs.insert("to", NodeValue::jid(jid));
  return n;
}

TEST(NodeWriter, ListHeadersAndLengths) {
  const Node tag_only(kTag);
  auto bytes = write(tag_only);
  ASSERT_TRUE(bytes);
  EXPECT_EQ((*bytes)[0], marker::kList8);
  EXPECT_EQ((*bytes)[1], 1);

  Node two_attrs(kTag);
  two_attrs.attrs.insert_str("a", "b");
  two_attrs.attrs.insert_str("c", "d");
  two_attrs.content = std::vector<Node>{Node(kTag)};
  bytes = write(two_attrs);
  ASSERT_TRUE(bytes);
  EXPECT_EQ((*bytes)[1], 6);  // 1 + 2 x 2 + 1

  Node long_value(kTag);
  long_value.attrs.insert_str("k", std::string(128, 'x'));
  bytes = write(long_value);
  ASSERT_TRUE(bytes);
  const Bytes tail(bytes->end() - 130, bytes->end());
  EXPECT_EQ(tail[0], marker::kBinary8);
  EXPECT_EQ(tail[1], 128);

  Node empty_bytes(kTag);
  empty_bytes.content = ByteContent{};
  bytes = write(empty_bytes);
  ASSERT_TRUE(bytes);
  EXPECT_EQ((*bytes)[bytes->size() - 2], marker::kBinary8);
  EXPECT_EQ(bytes->back(), 0);

  Node medium(kTag);
  medium.content = ByteContent(256, 7);
  bytes = write(medium);
  ASSERT_TRUE(bytes);
  const Bytes head(bytes->end() - 260, bytes->end() - 256);
  EXPECT_EQ(head, (Bytes{marker::kBinary20, 0, 1, 0}));
}

TEST(NodeWriter, AddressForms) {
  auto device = write(with_jid(Jid("15551234567", JidServer::Pn, 0, 3)));
  ASSERT_TRUE(device);
  const auto at = std::find(device->begin(), device->end(), marker::kAdJid);
  ASSERT_GE(std::distance(at, device->end()), 3);
  EXPECT_EQ(Bytes(at, at + 3), (Bytes{marker::kAdJid, 0, 3}));  // marker, domain, device, then the packed user

  auto too_high = write(with_jid(Jid("15551234567", JidServer::Pn, 0, 300)));
  ASSERT_FALSE(too_high);
  EXPECT_EQ(too_high.error().kind(), BinaryError::Kind::AttrParse);
  EXPECT_EQ(too_high.error().message().find("AD_JID device id out of range: 300") != std::string::npos, true)
      << too_high.error().message();

  const auto pair_marker_present = [](const Bytes& b) {
    return std::find(b.begin(), b.end(), marker::kJidPair) != b.end() &&
           std::find(b.begin(), b.end(), marker::kAdJid) == b.end();
  };
  auto group = write(with_jid(Jid("120363000000000000", JidServer::Group, 0, 4)));
  ASSERT_TRUE(group);
  EXPECT_TRUE(pair_marker_present(*group));
  auto interop = write(with_jid(Jid("15551234567", JidServer::Interop, 0, 5, 0)));
  ASSERT_TRUE(interop);
  EXPECT_TRUE(pair_marker_present(*interop));
  auto integrator = write(with_jid(Jid("15551234567", JidServer::Interop, 0, 5, 2)));
  ASSERT_TRUE(integrator);
  EXPECT_NE(std::find(integrator->begin(), integrator->end(), marker::kInteropJid), integrator->end());
}

TEST(NodeWriter, TooManyAttributesIsAnInvalidNode) {
  Node n(kTag);
  n.attrs.reserve(32768);
  for (int i = 0; i < 32768; ++i) n.attrs.insert_str("k" + std::to_string(i), "v");
  auto bytes = write(n);
  ASSERT_FALSE(bytes);
  EXPECT_EQ(bytes.error().kind(), BinaryError::Kind::InvalidNode);
}

}  // namespace
}  // namespace zadazi::binary
