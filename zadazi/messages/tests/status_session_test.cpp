#include "zadazi/messages/status_session.h"

#include <gtest/gtest.h>

#include <string>

#include "zadazi/messages/address_names.h"

namespace zadazi::messages {
namespace {

using binary::Jid;
using binary::JidServer;

stanza::MessageInfo info(Jid chat, std::optional<std::string> scope, bool group_status) {
  stanza::MessageInfo m;
  m.chat = std::move(chat);
  if (scope || group_status) {
    auto& meta = m.meta_info.get_or_emplace();
    if (scope) meta.session_scope = base::SmallString(*scope);
    meta.is_group_status = group_status;
  }
  return m;
}

TEST(StatusSession, StatusMessagesAndTheSplitModes) {
  const Jid status("status", JidServer::Broadcast);
  const Jid group("120363@g.us", JidServer::Group);
  struct Case {
    const char* name;
    stanza::MessageInfo m;
    bool status;
    bool modes[5];  // uses_status_session for modes 0 to 4
  };
  const Case cases[] = {
      {"broadcast chat", info(status, std::nullopt, false), true, {false, false, false, true, false}},
      {"broadcast chat scoped", info(status, "status", false), true, {false, true, true, true, false}},
      {"status user elsewhere", info(Jid("status", JidServer::Pn), std::nullopt, false), false, {}},
      {"group status", info(group, "status", true), true, {false, true, true, true, false}},
      {"scope without the flag", info(group, "status", false), false, {}},
      {"flag without the scope", info(group, std::nullopt, true), false, {}},
      {"another scope", info(group, "Status", true), false, {}},
      {"scope with extra", info(group, "status ", true), false, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(is_status_message(c.m), c.status);
    for (int mode = 0; mode < 5; ++mode) EXPECT_EQ(uses_status_session(c.m, mode), c.modes[mode]) << mode;
    EXPECT_FALSE(uses_status_session(c.m, -1));
  }
}

TEST(AddressNames, TheEnginesForm) {
  struct Case {
    Jid jid;
    const char* expected;
  };
  const Case cases[] = {
      {Jid("12345", JidServer::Lid), "12345@lid"},
      {Jid("12345", JidServer::Lid, 0, 7), "12345:7@lid"},
      {Jid("12345", JidServer::Lid, 0, 65535), "12345:65535@lid"},
      {Jid("5", JidServer::Messenger, 3, 2), "5:2@msgr"},
      {Jid("5", JidServer::Messenger, 9, 2), "5:2@msgr"},
      {Jid("", JidServer::Lid), "@lid"},
      {Jid("491", JidServer::Pn), "491@c.us"},
      {Jid("491", JidServer::Pn, 0, 1, 4), "491:1@c.us"},
      {Jid("1", JidServer::HostedLid), "1@hosted.lid"},
  };
  for (const auto& c : cases) {
    std::string out = "x|";
    write_address_name(c.jid, out);
    EXPECT_EQ(out, std::string("x|") + c.expected);
  }
}

}  // namespace
}  // namespace zadazi::messages
