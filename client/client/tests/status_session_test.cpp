#include "orvalis/client/status_session.h"

#include <gtest/gtest.h>
#include <zadazi/runtime/test_runtime.h>
#include <zadazi/store/ab_props.h>

#include <string>

namespace orvalis::client {
namespace {

using zadazi::binary::Jid;
using zadazi::binary::JidServer;

const Jid kStatusChat("status", JidServer::Broadcast);
const Jid kPeerChat("15550001111", JidServer::Pn);
const Jid kSender("15550001111", JidServer::Pn, 0, 3);
const Jid kHostedSender("15550001111", JidServer::Hosted, 0, 3);

TEST(StatusSession, TheSplitSettingChoosesTheSession) {
  const std::optional<EnvelopeSource> status_source = EnvelopeSource{Jid("status", JidServer::Broadcast), 1};
  const std::optional<EnvelopeSource> unmarked_status = EnvelopeSource{Jid("status", JidServer::Broadcast), 0};
  const std::optional<EnvelopeSource> other_source = EnvelopeSource{Jid("list", JidServer::Broadcast), 1};
  const std::string plain = "15550001111:3@c.us.0";
  const std::string status = "15550001111:3@c.us_status.0";
  struct Case {
    const char* name;
    Jid chat;
    std::optional<EnvelopeSource> source;
    Jid sender;
    std::int64_t split;
    std::string expected;
  };
  const Case cases[] = {
      {"split 3 on the status broadcast", kStatusChat, std::nullopt, kSender, 3, status},
      {"split 0", kStatusChat, status_source, kSender, 0, plain},
      {"split 1 without a status source", kStatusChat, other_source, kSender, 1, plain},
      {"split 1 with a status source", kStatusChat, status_source, kSender, 1, status},
      {"split 2 with a status source", kStatusChat, status_source, kSender, 2, status},
      {"an unknown setting is off", kStatusChat, status_source, kSender, 4, plain},
      {"a marked status source in another chat", kPeerChat, status_source, kSender, 3, status},
      {"an unmarked status source is no broadcast", kPeerChat, unmarked_status, kSender, 3, plain},
      {"not a status broadcast", kPeerChat, std::nullopt, kSender, 3, plain},
      {"a hosted sender has no status session", kStatusChat, std::nullopt, kHostedSender, 3, "15550001111:3@hosted.0"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(session_address_for_sender(c.chat, c.source, c.sender, c.split).text(), c.expected) << c.name;
}

TEST(StatusSession, ReadsTheSettingFromTheProperties) {
  zadazi::runtime::TestRuntime rt;
  zadazi::store::AbProps props;
  auto address = [&] { return rt.run(session_address_for_sender(props, kStatusChat, std::nullopt, kSender)); };
  EXPECT_EQ(std::string(address()->text()), "15550001111:3@c.us.0");  // absent: off
  rt.run(props.set_values({{kStatusSessionSplitCode, "3"}}));
  EXPECT_EQ(std::string(address()->text()), "15550001111:3@c.us_status.0");
  rt.run(props.set_values({{kStatusSessionSplitCode, "three"}}));
  EXPECT_EQ(std::string(address()->text()), "15550001111:3@c.us.0");  // not a number: off
}

}  // namespace
}  // namespace orvalis::client
