#include "orvalis/client/client_predicates.h"

#include <gtest/gtest.h>

#include "orvalis/store/device.h"
#include "zadazi/binary/node.h"

namespace orvalis::client {
namespace {

using zadazi::binary::Jid;
using zadazi::binary::JidServer;

TEST(ClientPredicates, NumericTimeText) {
  const std::pair<std::optional<std::string_view>, bool> cases[] = {
      {std::nullopt, true},
      {"", true},
      {"+", true},
      {"-", true},
      {"-0", true},
      {"+17", false},
      {"007", false},
      {"17a", true},
      {"++1", true},
      {"18446744073709551615", false},
      {"18446744073709551616", true},
  };
  for (const auto& [text, expected] : cases) EXPECT_EQ(is_absent_or_not_u64(text), expected) << text.value_or("(none)");
}

TEST(ClientPredicates, AddressKinds) {
  struct Case {
    std::optional<Jid> jid;
    bool not_user_group_or_bot;
    bool not_user_or_bot;
  };
  const Case cases[] = {
      {std::nullopt, true, true},
      {Jid("", JidServer::Pn), true, true},
      {Jid("120363", JidServer::Group), false, true},
      {Jid("status", JidServer::Broadcast), false, true},
      {Jid("1", JidServer::Bot), false, false},
      {Jid("987", JidServer::Lid), false, false},
      {Jid("555", JidServer::HostedLid), false, false},
      {Jid("120", JidServer::Newsletter), true, true},
  };
  for (const auto& c : cases) {
    const std::string name = c.jid ? c.jid->to_string() : "(none)";
    EXPECT_EQ(not_user_group_or_bot(c.jid), c.not_user_group_or_bot) << name;
    EXPECT_EQ(not_user_or_bot(c.jid), c.not_user_or_bot) << name;
  }
}

TEST(ClientPredicates, NameAttributeAndOptionalAddress) {
  EXPECT_EQ(name_attr_text(nullptr), std::nullopt);
  zadazi::binary::Node plain = zadazi::binary::NodeBuilder("platform").attrs({{"other", std::string("x")}}).build();
  EXPECT_EQ(name_attr_text(&plain), std::string());
  zadazi::binary::Node named = zadazi::binary::NodeBuilder("platform").attrs({{"name", std::string("Linux")}}).build();
  // The wire keeps duplicates; the first one counts.
  named.attrs.push_back(
      {zadazi::base::SmallString("name"), zadazi::binary::NodeValue::text(zadazi::base::SmallString("2"))});
  EXPECT_EQ(name_attr_text(&named), "Linux");
  zadazi::binary::Node addressed("biz");
  addressed.attrs.push_back(
      {zadazi::base::SmallString("name"), zadazi::binary::NodeValue::jid(Jid("123", JidServer::Lid))});
  EXPECT_EQ(name_attr_text(&addressed), "123@lid");

  EXPECT_EQ(parse_optional_jid(std::nullopt), std::nullopt);
  EXPECT_EQ(parse_optional_jid("not an@address@at all"), std::nullopt);
  EXPECT_EQ(parse_optional_jid("15550001111:2@s.whatsapp.net"), Jid("15550001111", JidServer::Pn, 0, 2));
}

TEST(ClientPredicates, OwnUserByPhoneNumberThenLid) {
  store::Device device;
  EXPECT_FALSE(is_own_user("15551230000", device));
  device.pn = Jid("15551230000", JidServer::Pn, 0, 7);
  device.lid = Jid("987654321", JidServer::Lid, 0, 7);
  EXPECT_TRUE(is_own_user("15551230000", device));
  EXPECT_TRUE(is_own_user("987654321", device));
  EXPECT_FALSE(is_own_user("1555123000", device));
  EXPECT_FALSE(is_own_user(std::nullopt, device));
}

TEST(ClientPredicates, ConversionsOfMissingValues) {
  const zadazi::libsignal::core::ProtocolAddress* kept = nullptr;
  std::optional<zadazi::libsignal::protocol::SignalProtocolError> error;
  {
    const zadazi::libsignal::core::ProtocolAddress address("15550001111", 3);
    kept = &address;
    auto missing = require_key_for_address(std::nullopt, address);
    ASSERT_FALSE(missing);
    error.emplace(std::move(missing.error()));
  }
  (void)kept;
  EXPECT_EQ(error->kind(), zadazi::libsignal::protocol::SignalProtocolError::Kind::NoSession);
  EXPECT_NE(error->message().find("15550001111"), std::string::npos);  // its own copy, after the caller's is gone
  std::array<std::uint8_t, 32> key{};
  key[0] = 9;
  EXPECT_EQ(require_key_for_address(key, zadazi::libsignal::core::ProtocolAddress("1", 0)).value(), key);

  auto uncached = cached_group_metadata<int>(std::nullopt);
  ASSERT_FALSE(uncached);
  EXPECT_EQ(uncached.error().message(),
            "invalid group request: server returned not-modified group but nothing was cached");
  EXPECT_EQ(cached_group_metadata<int>(7).value(), 7);
}

TEST(ClientPredicates, SerializedSignalMessageSize) {
  EXPECT_EQ(signal_record_encoded_len(0, 0, 0), 50u);
  EXPECT_EQ(signal_record_encoded_len(128, 0, 10), 61u);
  EXPECT_EQ(signal_record_encoded_len(0, 0, 200), 251u);
}

TEST(ClientPredicates, IdentityExpectations) {
  std::array<std::uint8_t, 32> a{}, b{};
  a[0] = 1;
  b[0] = 2;
  const std::unordered_map<std::string, std::optional<std::array<std::uint8_t, 32>>> map{{"x.0", a},
                                                                                         {"y.0", std::nullopt}};
  struct Case {
    std::vector<IdentityExpectation> entries;
    bool holds;
  };
  const Case cases[] = {
      {{}, true},
      {{{"x.0", a}, {"y.0", std::nullopt}}, true},
      {{{"x.0", b}}, false},
      {{{"y.0", a}}, false},
      {{{"x.0", std::nullopt}}, false},
      {{{"z.0", std::nullopt}}, false},
  };
  for (const auto& c : cases) EXPECT_EQ(identity_expectations_hold(c.entries, map), c.holds) << c.entries.size();
}

TEST(ClientPredicates, RedactedFieldIsStableWithinTheRun) {
  const auto one = redacted_field("key_id", "secret-id");
  ASSERT_EQ(one.size(), std::string("key_id=id#").size() + 16);
  EXPECT_EQ(one.rfind("key_id=id#", 0), 0u);
  EXPECT_EQ(one.find_first_not_of("0123456789abcdef", 10), std::string::npos);
  EXPECT_EQ(redacted_field("key_id", "secret-id"), one);
  EXPECT_NE(redacted_field("key_id", "other-id"), one);
  EXPECT_EQ(one.find("secret"), std::string::npos);
}

}  // namespace
}  // namespace orvalis::client
