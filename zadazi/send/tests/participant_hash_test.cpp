#include "zadazi/send/participant_hash.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <platform/log/testing.h>
#include <velmora_test/expected_matchers.h>

#include <string>
#include <vector>

namespace zadazi::send {
namespace {

using binary::Jid;
using binary::JidServer;
using velmora_test::IsOkAndHolds;

TEST(PhashForm, RendersUserAgentPlaceholderDeviceAndServer) {
  struct Case {
    Jid jid;
    std::string text;
  };
  const Case cases[] = {
      {Jid("111", JidServer::Pn), "111.0:0@s.whatsapp.net"},
      {Jid("222", JidServer::Lid, 0, 3), "222.0:3@lid"},
      {Jid("9", JidServer::Messenger, 5, 65535, 4), "9.0:65535@msgr"},  // agent and integrator not rendered
      {Jid("", JidServer::Group, 0, 7), "g.us"},                        // empty user: the server alone
  };
  for (const auto& c : cases) {
    std::string out = "prefix|";
    write_phash_form(c.jid, out);
    EXPECT_EQ(out, "prefix|" + c.text) << c.jid.debug_string();
  }
}

TEST(ParticipantHash, KnownAnswers) {
  const Jid a("111", JidServer::Pn), b("222", JidServer::Lid, 0, 3);
  struct Case {
    const char* name;
    std::vector<Jid> devices;
    std::string hash;
  };
  const Case cases[] = {
      {"empty list", {}, "2:47DEQpj8"},
      {"two devices", {a, b}, "2:HQkBEtf8"},
      {"order does not matter", {b, a}, "2:HQkBEtf8"},
      {"duplicates count", {a, a, b}, "2:R17ybw9H"},
      {"prefix sorts first", {Jid("12", JidServer::Pn), Jid("1", JidServer::Pn)}, "2:2tdSGvc/"},
      {"bare server", {Jid("", JidServer::Group)}, "2:4qTJmxvK"},
      {"devices of one user",
       {Jid("777", JidServer::Lid, 0, 1), Jid("555", JidServer::Pn, 0, 2), Jid("555", JidServer::Pn)},
       "2:w7Dlp7Yx"},
  };
  for (const auto& c : cases) {
    EXPECT_THAT(participant_hash(c.devices), IsOkAndHolds(c.hash)) << c.name;
    EXPECT_TRUE(participant_hash_matches(c.devices, c.hash)) << c.name;
    EXPECT_FALSE(participant_hash_matches(c.devices, "2:AAAAAAAA")) << c.name;
  }
}

TEST(ParticipantHash, SortsOffsetsStablyWithoutMovingTexts) {
  const std::string buffer = "bbaab";
  std::vector<TextSpan> spans = {{0, 2}, {2, 4}, {4, 5}, {2, 2}};  // "bb", "aa", "b", ""
  ASSERT_TRUE(participant_hash_of_texts(buffer, spans).has_value());
  const std::vector<TextSpan> sorted = {{2, 2}, {2, 4}, {4, 5}, {0, 2}};
  EXPECT_EQ(spans, sorted);
}

TEST(ParticipantHash, ResultIsAlwaysTenCharacters) {
  std::vector<Jid> devices;
  for (int i = 0; i < 50; ++i) {
    devices.emplace_back(std::to_string(i * 7919), i % 2 ? JidServer::Lid : JidServer::Pn, 0,
                         static_cast<std::uint16_t>(i));
    const auto hash = participant_hash(devices);
    ASSERT_TRUE(hash.has_value());
    EXPECT_EQ(hash->size(), 10u);
    EXPECT_TRUE(hash->starts_with("2:"));
  }
}

// The send path logs a hash it cannot compute and goes on without one.
TEST(PhashOrWarn, FailuresAreWarnedAndGiveNoHash) {
  platform::log::testing::CapturingLogger sink;
  const platform::log::testing::ScopedLogger scope(&sink, platform::log::Level::Warn);
  const std::string error = "participant list is too large to hash: 4294967296 bytes of rendered JIDs";
  struct Case {
    PhashUse use;
    std::string target, message;
  };
  const Case cases[] = {
      {PhashUse::Direct, "zadazi::send::participant_hash", "Failed to compute DM phash: " + error},
      {PhashUse::Group, "zadazi::send::resolved_devices", "Failed to compute group phash: " + error},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(phash_or_warn(std::unexpected(PhashError{4294967296}), c.use), std::nullopt) << c.message;
    const auto records = sink.take();
    ASSERT_EQ(records.size(), 1u) << c.message;
    EXPECT_EQ(records[0].level, platform::log::Level::Warn);
    EXPECT_EQ(records[0].target, c.target);
    EXPECT_EQ(records[0].message, c.message);
  }
  EXPECT_EQ(phash_or_warn(std::string("2:AAAAAAAA"), PhashUse::Direct), "2:AAAAAAAA");
  EXPECT_EQ(direct_message_phash(std::vector<Jid>{}), participant_hash({}).value());
  EXPECT_TRUE(sink.take().empty()) << "a hash that was computed is not logged";
}

TEST(PhashError, Message) {
  EXPECT_EQ(PhashError{4294967296}.message(),
            "participant list is too large to hash: 4294967296 bytes of rendered JIDs");
}

}  // namespace
}  // namespace zadazi::send
