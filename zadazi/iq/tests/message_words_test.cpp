#include "zadazi/iq/message_words.h"

#include <gtest/gtest.h>

#include <expected>
#include <initializer_list>
#include <string>
#include <string_view>

#include "zadazi/iq/message_id.h"

namespace zadazi::iq {
namespace {

TEST(MessageAttrTest, EveryNameParsesToItsDiscriminant) {
  constexpr std::string_view kNames[] = {"id",
                                         "from",
                                         "addressing_mode",
                                         "participant",
                                         "participant_pn",
                                         "participant_lid",
                                         "recipient",
                                         "sender_pn",
                                         "sender_lid",
                                         "category",
                                         "type",
                                         "server_id",
                                         "offline",
                                         "sts",
                                         "verified_level",
                                         "verified_name",
                                         "peer_recipient_pn",
                                         "notify",
                                         "t",
                                         "edit"};
  for (std::size_t i = 0; i < std::size(kNames); ++i) {
    auto parsed = parse_message_attr(kNames[i]);
    ASSERT_TRUE(parsed.has_value()) << kNames[i];
    EXPECT_EQ(static_cast<std::size_t>(*parsed), i) << kNames[i];
    EXPECT_EQ(wire_name(*parsed), kNames[i]);
  }
  EXPECT_EQ(debug_name(MessageAttr::PeerRecipientPn), "PeerRecipientPn");
  EXPECT_EQ(debug_name(MessageAttr::T), "T");
}

TEST(MessageAttrTest, OtherNamesFailWithTheNameInTheMessage) {
  struct Case {
    std::string_view name;
    std::string_view message;
  };
  constexpr Case kCases[] = {
      {"item", "unknown MessageAttr: item"}, {"ID", "unknown MessageAttr: ID"},
      {" id", "unknown MessageAttr:  id"},   {"edit ", "unknown MessageAttr: edit "},
      {"", "unknown MessageAttr: "},         {"participant_p", "unknown MessageAttr: participant_p"},
  };
  for (const auto& c : kCases) {
    auto parsed = parse_message_attr(c.name);
    ASSERT_FALSE(parsed.has_value()) << c.name;
    EXPECT_EQ(parsed.error().message(), c.message);
  }
}

TEST(MessageTypeTest, KnownWordsAndOtherTexts) {
  using K = MessageType::Kind;
  struct Case {
    std::string_view text;
    K kind;
    std::string_view debug;
  };
  constexpr Case kCases[] = {
      {"text", K::Text, "Text"},
      {"media", K::Media, "Media"},
      {"medianotify", K::MediaNotify, "MediaNotify"},
      {"pay", K::Pay, "Pay"},
      {"poll", K::Poll, "Poll"},
      {"reaction", K::Reaction, "Reaction"},
      {"event", K::Event, "Event"},
      {"Text", K::Other, "Other(\"Text\")"},
      {"media_notify", K::Other, "Other(\"media_notify\")"},
      {"", K::Other, "Other(\"\")"},
  };
  for (const auto& c : kCases) {
    const auto type = MessageType::parse(c.text);
    EXPECT_EQ(type.kind, c.kind) << c.text;
    // The text goes back out unchanged, known or not.
    EXPECT_EQ(type.text(), c.text);
    EXPECT_EQ(type.debug_string(), c.debug);
  }
  EXPECT_EQ(static_cast<int>(K::Event), 6);
}

// Each word parses to the variant at its index and is written back as itself; each miss fails with
// "unknown <Type>: <text>".
template <class E, class Parse, std::size_t N>
void expect_words(Parse parse, const std::string_view (&texts)[N], std::initializer_list<std::string_view> misses,
                  std::string_view type_name) {
  for (std::size_t i = 0; i < N; ++i) {
    std::expected<E, base::DynError> parsed = parse(texts[i]);
    ASSERT_TRUE(parsed.has_value()) << texts[i];
    EXPECT_EQ(static_cast<std::size_t>(*parsed), i);
    EXPECT_EQ(wire_name(*parsed), texts[i]);
  }
  for (std::string_view miss : misses) {
    std::expected<E, base::DynError> parsed = parse(miss);
    ASSERT_FALSE(parsed.has_value()) << miss;
    EXPECT_EQ(parsed.error().message(), "unknown " + std::string(type_name) + ": " + std::string(miss));
  }
}

TEST(PollTypeTest, WordsAndMisses) {
  constexpr std::string_view kTexts[] = {"creation", "quiz_creation", "vote", "result_snapshot", "edit"};
  expect_words<PollType>(parse_poll_type, kTexts, {"Vote", "quiz", "vote\n", ""}, "PollType");
  EXPECT_EQ(debug_name(PollType::ResultSnapshot), "ResultSnapshot");
}

TEST(BotEditTypeTest, WordsAndMisses) {
  constexpr std::string_view kTexts[] = {"first", "inner", "last"};
  expect_words<BotEditType>(parse_bot_edit_type, kTexts, {"First", "middle", "last ", ""}, "BotEditType");
  EXPECT_EQ(debug_name(BotEditType::Inner), "Inner");
}

TEST(MessageIdTest, FromStringTakesTheTextOver) {
  EXPECT_FALSE(MessageId::from_string(std::string()).has_value());

  auto short_id = MessageId::from_string(std::string("3EB0A1B2C3D4E5F6A7B8C9"));
  ASSERT_TRUE(short_id.has_value());
  EXPECT_EQ(short_id->view(), "3EB0A1B2C3D4E5F6A7B8C9");
  EXPECT_TRUE(short_id->text().is_inline());

  auto at_limit = MessageId::from_string(std::string(24, 'a'));
  ASSERT_TRUE(at_limit.has_value());
  EXPECT_TRUE(at_limit->text().is_inline());

  std::string long_text(25, 'b');
  auto long_id = MessageId::from_string(std::move(long_text));
  ASSERT_TRUE(long_id.has_value());
  EXPECT_EQ(long_id->view(), std::string(25, 'b'));
  EXPECT_TRUE(long_id->text().is_heap());
}

}  // namespace
}  // namespace zadazi::iq
