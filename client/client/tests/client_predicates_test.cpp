#include "orvalis/client/client_predicates.h"

#include <gtest/gtest.h>

#include <deque>
#include <mutex>

#include "orvalis/client/offers_in_flight.h"
#include "orvalis/handlers/router.h"
#include "orvalis/store/device.h"
#include "zadazi/binary/node.h"
#include "zadazi/iq/info_query.h"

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

// The process's clock for this binary: queued readings first, then a fixed one; every reading is counted.
class ScriptedClock final : public zadazi::iq::TimeProvider {
 public:
  std::int64_t now_unix_millis() const override {
    std::lock_guard lock(mutex_);
    ++reads_;
    if (queued_.empty()) return fixed_;
    const std::int64_t next = queued_.front();
    queued_.pop_front();
    return next;
  }
  void script(std::int64_t fixed, std::deque<std::int64_t> queued = {}) {
    std::lock_guard lock(mutex_);
    fixed_ = fixed;
    queued_ = std::move(queued);
  }
  std::size_t reads() const {
    std::lock_guard lock(mutex_);
    return reads_;
  }

 private:
  mutable std::mutex mutex_;
  mutable std::size_t reads_ = 0;
  mutable std::deque<std::int64_t> queued_;
  std::int64_t fixed_ = 0;
};

ScriptedClock& scripted_clock() {
  static ScriptedClock clock;
  static const bool installed = zadazi::iq::install_time_provider(&clock);
  EXPECT_TRUE(installed);
  return clock;
}

UtcMillis at_millis(std::int64_t ms) { return UtcMillis(std::chrono::milliseconds(ms)); }

TEST(ClientPredicates, TimestampOrNow) {
  ScriptedClock& clock = scripted_clock();
  clock.script(1'700'000'000'123);
  const std::size_t before = clock.reads();
  EXPECT_EQ(timestamp_or_now(at_millis(-5)), at_millis(-5));
  EXPECT_EQ(clock.reads(), before);  // a present time never reads the clock

  EXPECT_EQ(timestamp_or_now(std::nullopt), at_millis(1'700'000'000'123));
  EXPECT_EQ(clock.reads(), before + 1);

  // Before 1970 the reading splits with floor division: -1 ms is 23:59:59.999 on the last day of 1969.
  clock.script(-1);
  const auto last_of_1969 = timestamp_or_now(std::nullopt);
  const auto day = std::chrono::floor<std::chrono::days>(last_of_1969);
  EXPECT_EQ(std::chrono::year_month_day(day), std::chrono::year(1969) / std::chrono::December / 31);
  EXPECT_EQ(last_of_1969 - day, std::chrono::milliseconds(86'399'999));

  // One reading outside the calendar's range is taken again.
  clock.script(42, {std::numeric_limits<std::int64_t>::max()});
  const std::size_t retry_from = clock.reads();
  EXPECT_EQ(timestamp_or_now(std::nullopt), at_millis(42));
  EXPECT_EQ(clock.reads(), retry_from + 2);
}

TEST(ClientPredicates, ElapsedSince) {
  using std::chrono::nanoseconds;
  struct Case {
    std::optional<nanoseconds> since;
    nanoseconds now;
    std::optional<nanoseconds> elapsed;
  };
  const Case cases[] = {
      {std::nullopt, nanoseconds(10), std::nullopt},
      {nanoseconds(10), nanoseconds(10), nanoseconds(0)},
      {nanoseconds(10), nanoseconds(3'000'000'017), nanoseconds(3'000'000'007)},
      {nanoseconds(50), nanoseconds(20), nanoseconds(0)},  // a clock reading earlier than the instant
  };
  for (const auto& c : cases)
    EXPECT_EQ(elapsed_since(c.since, c.now), c.elapsed)
        << c.now.count() << " " << c.since.value_or(nanoseconds(-1)).count();
}

class TaggedHandler final : public handlers::StanzaHandler {
 public:
  explicit TaggedHandler(std::string_view tag) : tag_(tag) {}
  std::string_view tag() const noexcept override { return tag_; }
  zadazi::runtime::Task<bool> handle(std::shared_ptr<Client>, SharedReceived, bool&) const override { co_return true; }

 private:
  std::string_view tag_;
};

SharedReceived received(zadazi::binary::Node node) {
  return std::make_shared<const ReceivedNode>(ReceivedNode{std::move(node), {}});
}

TEST(ClientPredicates, UnhandledStanzaAckTarget) {
  handlers::Router router;
  router.register_handler(std::make_shared<TaggedHandler>("message"));
  using zadazi::binary::NodeBuilder;
  const auto earlier = received(NodeBuilder("receipt").build());
  struct Case {
    std::string name;
    zadazi::binary::Node node;
    bool acked;
  };
  Case cases[] = {
      {"handled tag", NodeBuilder("message").attrs({{"id", "1"}, {"from", "1@s.whatsapp.net"}}).build(), false},
      {"unhandled with id and from", NodeBuilder("odd").attrs({{"id", "1"}, {"from", "1@s.whatsapp.net"}}).build(),
       true},
      {"no from", NodeBuilder("odd").attrs({{"id", "1"}}).build(), false},
      {"no id", NodeBuilder("odd").attrs({{"from", "1@s.whatsapp.net"}}).build(), false},
  };
  for (auto& c : cases) {
    const auto stanza = received(std::move(c.node));
    const auto target = unhandled_stanza_ack_target(std::nullopt, router, stanza->node, stanza);
    EXPECT_EQ(target.has_value(), c.acked) << c.name;
    if (target) {
      EXPECT_EQ(target->get(), stanza.get()) << c.name;
    }
    // An earlier target wins whatever the node.
    const auto kept = unhandled_stanza_ack_target(earlier, router, stanza->node, stanza);
    ASSERT_TRUE(kept) << c.name;
    EXPECT_EQ(kept->get(), earlier.get()) << c.name;
  }
}

TEST(OffersInFlight, ANewerOfferSupersedesTheOlder) {
  auto offers = std::make_shared<OffersInFlight>();
  EXPECT_FALSE(register_offer_in_flight(false, offers, "call-1"));
  EXPECT_EQ(offers->size(), 0u);

  auto first = register_offer_in_flight(true, offers, "call-1");
  ASSERT_TRUE(first);
  EXPECT_EQ(first->call_id, "call-1");
  EXPECT_EQ(first->offers, offers);
  EXPECT_TRUE(first->current());
  EXPECT_EQ(offers->find("call-1"), first->token);

  auto other = register_offer_in_flight(true, offers, "call-2");
  auto second = register_offer_in_flight(true, offers, "call-1");
  ASSERT_TRUE(other && second);
  EXPECT_FALSE(first->current());
  EXPECT_TRUE(second->current());
  EXPECT_TRUE(other->current());  // another call's offer is untouched
  EXPECT_EQ(offers->find("call-1"), second->token);
  EXPECT_EQ(offers->size(), 2u);
  EXPECT_EQ(first->token.use_count(), 1);  // the map let go of the superseded token
  EXPECT_EQ(offers->find("call-3"), nullptr);
}

}  // namespace
}  // namespace orvalis::client
