// The key bundle of a retry receipt, read in the order its rules give.
#include "zadazi/send/retry_key_bundle.h"

#include <gtest/gtest.h>

namespace zadazi::send {
namespace {

using binary::Jid;
using binary::JidServer;
using binary::Node;
using binary::NodeBuilder;
using Bytes = std::vector<std::uint8_t>;

Node bytes_node(std::string_view tag, Bytes b) { return NodeBuilder(tag).bytes_content(std::move(b)).build(); }

struct Parts {
  std::optional<Bytes> registration = Bytes{0x00, 0x00, 0x01, 0x00};
  bool keys = true;
  std::optional<Bytes> identity = Bytes(32, 7);
  bool one_time = true;
  Bytes one_time_id = {0, 0, 9};
  bool skey = true;
  Bytes signature = Bytes(64, 1);
  std::optional<Bytes> device_identity = Bytes{1, 2, 3};
};

Node receipt(const Parts& p) {
  std::vector<Node> children;
  children.push_back(NodeBuilder("retry").attrs({{"id", "3EB0"}, {"count", "2"}}).build());
  if (p.registration) children.push_back(bytes_node("registration", *p.registration));
  if (p.keys) {
    std::vector<Node> keys;
    keys.push_back(bytes_node("type", {5}));
    if (p.identity) keys.push_back(bytes_node("identity", *p.identity));
    if (p.one_time)
      keys.push_back(
          NodeBuilder("key").children({bytes_node("id", p.one_time_id), bytes_node("value", Bytes(32, 4))}).build());
    if (p.skey)
      keys.push_back(NodeBuilder("skey")
                         .children({bytes_node("id", {0, 0, 2}), bytes_node("value", Bytes(32, 5)),
                                    bytes_node("signature", p.signature)})
                         .build());
    if (p.device_identity) keys.push_back(bytes_node("device-identity", *p.device_identity));
    children.push_back(NodeBuilder("keys").children(std::move(keys)).build());
  }
  return NodeBuilder("receipt").attrs({{"type", "retry"}}).children(std::move(children)).build();
}

TEST(RetryKeyBundleTest, ReadsAndRefusesInOrder) {
  const Jid companion("222", JidServer::Pn, 0, 3);
  const Jid primary("222", JidServer::Pn, 0, 0);
  struct Row {
    const char* name;
    Parts parts;
    Jid requester;
    bool bot_primary;
    std::optional<std::string_view> error;
  };
  std::vector<Row> rows;
  rows.push_back({"whole", {}, companion, false, std::nullopt});
  rows.push_back({"primary needs no device identity", {.device_identity = std::nullopt}, primary, false, std::nullopt});
  rows.push_back({"companion without device identity",
                  {.device_identity = std::nullopt},
                  companion,
                  false,
                  "retry companion key bundle omits device identity"});
  rows.push_back(
      {"no one-time key", {.one_time = false}, primary, false, "regular retry key bundle missing one-time prekey"});
  rows.push_back({"no one-time key from a bot's primary", {.one_time = false}, primary, true, std::nullopt});
  rows.push_back({"keys checked before registration",
                  {.registration = std::nullopt, .one_time = false},
                  primary,
                  false,
                  "regular retry key bundle missing one-time prekey"});
  rows.push_back({"five-byte registration",
                  {.registration = Bytes(5, 1)},
                  primary,
                  false,
                  "Invalid registration ID in retry receipt"});
  rows.push_back(
      {"zero registration", {.registration = Bytes(4, 0)}, primary, false, "Invalid registration ID in retry receipt"});
  rows.push_back({"no identity", {.identity = std::nullopt}, primary, false, "Missing identity key in retry receipt"});
  rows.push_back(
      {"identity with a type byte", {.identity = Bytes(33, 5)}, primary, false, "invalid Curve25519 key encoding"});
  rows.push_back({"no signed pre-key", {.skey = false}, primary, false, "Missing signed prekey in retry receipt"});
  rows.push_back(
      {"short signature", {.signature = Bytes(63, 1)}, primary, false, "signed prekey signature must be 64 bytes"});
  rows.push_back({"two-byte key id", {.one_time_id = Bytes{0, 9}}, primary, false, "Expected 3 bytes for ID, got 2"});
  for (const Row& row : rows) {
    auto out = read_retry_key_bundle(receipt(row.parts), row.requester, row.bot_primary);
    ASSERT_EQ(out.has_value(), !row.error.has_value()) << row.name << ": " << (out ? "" : out.error().message());
    if (row.error) {
      EXPECT_EQ(out.error().message(), *row.error) << row.name;
      continue;
    }
    ASSERT_TRUE(out->has_value()) << row.name;
    EXPECT_EQ((*out)->registration_id, 256u) << row.name;
    EXPECT_EQ((*out)->signed_pre_key.id, 2u) << row.name;
  }
  // Without <keys> the existing session stays: nothing to install, no error.
  auto none = read_retry_key_bundle(receipt({.keys = false}), companion, false);
  ASSERT_TRUE(none.has_value());
  EXPECT_FALSE(none->has_value());
}

TEST(RetryKeyBundleTest, RegistrationIds) {
  const auto reg = [](Bytes b) {
    const Node n = bytes_node("registration", std::move(b));
    return read_registration_id(&n);
  };
  EXPECT_EQ(reg({0x05}), 5u);
  EXPECT_EQ(reg({0x00, 0x00, 0x01, 0x00}), 256u);
  EXPECT_EQ(reg({0x01, 0x02, 0x03, 0x04}), 0x01020304u);
  EXPECT_FALSE(reg({}).has_value());
  EXPECT_FALSE(read_registration_id(nullptr).has_value());
}

}  // namespace
}  // namespace zadazi::send
