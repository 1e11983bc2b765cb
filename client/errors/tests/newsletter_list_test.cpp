#include "internal/newsletter_list.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/log/testing.h"

namespace orvalis::client {
namespace {

using nlohmann::json;

// A channel record reduced to its id; an entry without "thread_metadata" fails to parse.
std::expected<std::string, NewsletterError> parse_channel(const json& entry) {
  if (!entry.contains("thread_metadata")) return std::unexpected(NewsletterError::invalid_request("missing metadata"));
  return entry.at("id").dump();
}

json entry(std::string id) { return json{{"id", std::move(id)}, {"thread_metadata", json::object()}}; }

TEST(SubscribedNewsletters, EntriesWithoutAnIdArePassedOverAndCountedOnce) {
  platform::log::testing::CapturingLogger logger;
  platform::log::testing::ScopedLogger scoped(&logger, platform::log::Level::Warn);
  json data{{"xwa2_newsletter_subscribed", json::array({entry("1@newsletter"), nullptr, "text",
                                                        json{{"id", nullptr}}, entry("2@newsletter")})}};
  auto got = parse_subscribed_newsletters<std::string>(&data, parse_channel);
  ASSERT_TRUE(got.has_value()) << got.error().message();
  EXPECT_EQ(*got, (std::vector<std::string>{"\"1@newsletter\"", "\"2@newsletter\""}));
  auto records = logger.take();
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].target, kNewsletterLogTarget);
  EXPECT_EQ(records[0].message, "Skipping 3 subscribed newsletter entries without an id");
}

TEST(SubscribedNewsletters, TheReplyShapeAndTheFirstBadEntryDecide) {
  platform::log::testing::CapturingLogger logger;
  platform::log::testing::ScopedLogger scoped(&logger, platform::log::Level::Warn);
  const json bad_entry = json{{"id", "3@newsletter"}};
  struct Row {
    std::optional<json> data;
    std::string result;  // the ids joined by ",", or the failure's message
  };
  const Row rows[] = {
      {std::nullopt, "invalid newsletter request: missing data"},
      {json(nullptr), "invalid newsletter request: missing data"},
      {json::object(), "invalid newsletter request: missing xwa2_newsletter_subscribed array"},
      {json{{"xwa2_newsletter_subscribed", json::object()}},
       "invalid newsletter request: missing xwa2_newsletter_subscribed array"},
      {json::array(), "invalid newsletter request: missing xwa2_newsletter_subscribed array"},
      {json{{"xwa2_newsletter_subscribed", json::array()}}, ""},
      // One malformed entry: no list at all, only its failure (the later entry is not parsed either).
      {json{{"xwa2_newsletter_subscribed", json::array({entry("1@newsletter"), bad_entry, entry("4@newsletter")})}},
       "invalid newsletter request: missing metadata"},
  };
  for (const Row& row : rows) {
    auto got = parse_subscribed_newsletters<std::string>(row.data ? &*row.data : nullptr, parse_channel);
    std::string text;
    if (got) {
      for (const auto& id : *got) text += (text.empty() ? "" : ",") + id;
    } else {
      text = got.error().message();
    }
    EXPECT_EQ(text, row.result);
  }
  EXPECT_TRUE(logger.take().empty()) << "every entry of these lists has an id";
}

TEST(SubscribedNewsletters, TheWalkStopsAtItsFirstFailure) {
  const json list = json::array({entry("1@newsletter"), json{{"id", "2@newsletter"}}, entry("3@newsletter")});
  std::optional<NewsletterError> failure;
  int parsed = 0;
  SubscribedNewsletterWalk<std::string> walk(
      list,
      [&parsed](const json& e) {
        ++parsed;
        return parse_channel(e);
      },
      failure);
  EXPECT_EQ(walk.next_subscribed_newsletter(), "\"1@newsletter\"");
  EXPECT_FALSE(walk.next_subscribed_newsletter().has_value());
  ASSERT_TRUE(failure.has_value());
  EXPECT_FALSE(walk.next_subscribed_newsletter().has_value());
  EXPECT_EQ(parsed, 2);
}

}  // namespace
}  // namespace orvalis::client
