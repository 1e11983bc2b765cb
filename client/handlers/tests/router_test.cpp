#include "orvalis/handlers/router.h"

#include <gtest/gtest.h>

using namespace std::string_view_literals;

#include "orvalis/handlers/stanza_tag.h"
#include "orvalis/handlers/vocabulary.h"

namespace orvalis::handlers {
namespace {

class TagHandler final : public StanzaHandler {
 public:
  explicit TagHandler(std::string_view tag) : tag_(tag) {}
  std::string_view tag() const noexcept override { return tag_; }
  zadazi::runtime::Task<bool> handle(std::shared_ptr<client::Client>, client::SharedReceived, bool&) const override {
    co_return true;
  }

 private:
  std::string_view tag_;
};

TEST(StanzaTagTest, ExactTextsOnly) {
  for (std::size_t i = 0; i < kStanzaTagCount; ++i) {
    const auto tag = static_cast<StanzaTag>(i);
    EXPECT_EQ(parse_stanza_tag(stanza_tag_text(tag)), tag) << stanza_tag_text(tag);
  }
  for (std::string_view other : {"Message"sv, ""sv, "stream"sv, "message "sv, "xmlstreamend\0"sv, "zzz"sv, "a"sv}) {
    EXPECT_FALSE(parse_stanza_tag(other)) << other;
  }
  EXPECT_EQ(stanza_tag_text(StanzaTag::StreamError), "stream:error");
}

TEST(StanzaTagTest, MissesNameTheTextAndNamesFollowOrder) {
  constexpr std::string_view kDebug[] = {"Ack",     "Call",   "ChatState",   "Error",        "Failure",
                                         "Ib",      "Iq",     "Message",     "Notification", "Presence",
                                         "Receipt", "Status", "StreamError", "Success",      "XmlStreamEnd"};
  for (std::size_t i = 0; i < kStanzaTagCount; ++i) {
    const auto tag = static_cast<StanzaTag>(i);
    EXPECT_EQ(debug_name(tag), kDebug[i]);
    auto parsed = parse_stanza_tag_or_error(stanza_tag_text(tag));
    ASSERT_TRUE(parsed.has_value()) << stanza_tag_text(tag);
    EXPECT_EQ(*parsed, tag);
  }
  for (std::string_view other : {"Iq"sv, " iq"sv, "iq "sv, "stream:Error"sv, ""sv}) {
    auto parsed = parse_stanza_tag_or_error(other);
    ASSERT_FALSE(parsed.has_value()) << other;
    EXPECT_EQ(parsed.error().message(), "unknown StanzaTag: " + std::string(other));
  }
}

TEST(RouterTest, LookupIsByExactTagText) {
  Router router;
  for (auto tag : kStanzaHandlerTags) router.register_handler(std::make_shared<TagHandler>(tag));
  EXPECT_EQ(router.size(), 12u);
  EXPECT_EQ(router.tags(), std::vector<std::string_view>(kStanzaHandlerTags.begin(), kStanzaHandlerTags.end()));
  ASSERT_NE(router.get("message"), nullptr);
  EXPECT_EQ(router.get("message")->tag(), "message");
  EXPECT_EQ(router.get("Message"), nullptr);
  for (std::string_view unregistered : {"error", "status", "xmlstreamend", "bogus"})
    EXPECT_EQ(router.get(unregistered), nullptr) << unregistered;
}

TEST(RouterDeathTest, SecondHandlerForATagStopsTheProgram) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(
      {
        Router router;
        router.register_handler(std::make_shared<TagHandler>("ack"));
        router.register_handler(std::make_shared<TagHandler>("ack"));
      },
      "Handler for tag 'ack' already registered");
}

}  // namespace
}  // namespace orvalis::handlers
