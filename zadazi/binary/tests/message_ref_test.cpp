// The chat form of a message reference: which targets it refuses, and the text fields it gives keys.
#include "zadazi/binary/message_ref.h"

#include <gtest/gtest.h>

namespace zadazi::binary {
namespace {

const Jid kGroup("120363000000000001", JidServer::Group);
const Jid kStatus("status", JidServer::Broadcast);
const Jid kDirect("15551234567", JidServer::Pn);
const Jid kNewsletter("120363000000000002", JidServer::Newsletter);
const Jid kSender("99887766", JidServer::Lid);
const Jid kNoUser("", JidServer::Lid);

TEST(MessageRefTest, TargetChecks) {
  struct Case {
    const char* name;
    Jid chat;
    std::optional<Jid> participant;
    bool from_me;
    std::optional<MessageRefError> error;
  };
  const Case cases[] = {
      {"own group message without sender", kGroup, std::nullopt, true, std::nullopt},
      {"other's group message without sender", kGroup, std::nullopt, false, MessageRefError::MissingSender},
      {"other's group message with sender", kGroup, kSender, false, std::nullopt},
      {"status broadcast without sender", kStatus, std::nullopt, false, MessageRefError::MissingSender},
      {"direct chat without sender", kDirect, std::nullopt, false, std::nullopt},
      {"newsletter, before the sender check", kNewsletter, kNoUser, false, MessageRefError::ExpectedChat},
      {"empty sender user, own direct message", kDirect, kNoUser, true, MessageRefError::MissingSender},
  };
  for (const Case& c : cases) {
    auto ref = validate_message_target(c.chat, base::SmallString("3EB0ABC"), c.participant, c.from_me);
    if (c.error) {
      ASSERT_FALSE(ref) << c.name;
      EXPECT_EQ(ref.error(), *c.error) << c.name;
    } else {
      ASSERT_TRUE(ref) << c.name << ": " << message(ref.error());
      EXPECT_EQ(ref->id.view(), "3EB0ABC") << c.name;
      EXPECT_EQ(*ref->chat, c.chat) << c.name;
      EXPECT_EQ(ref->origin, nullptr) << c.name;
    }
  }
  // The id itself is not checked here.
  EXPECT_TRUE(validate_message_target(kDirect, base::SmallString(""), std::nullopt, false));
}

TEST(MessageRefTest, KeyTextsKeepTheSenderOnlyWhereChatsHaveSeveral) {
  auto group = validate_message_target(kGroup, base::SmallString("A1"), kSender, false);
  ASSERT_TRUE(group);
  EXPECT_EQ(message_key_texts(*group),
            (MessageKeyTexts{"120363000000000001@g.us", "A1", std::string("99887766@lid"), false}));

  auto direct = validate_message_target(kDirect, base::SmallString("A2"), kSender, true);
  ASSERT_TRUE(direct);
  EXPECT_EQ(message_key_texts(*direct), (MessageKeyTexts{"15551234567@s.whatsapp.net", "A2", std::nullopt, true}));

  // Made from a received group message, the sender stays whatever the chat address.
  direct->origin = std::make_shared<const MessageOrigin>(MessageOrigin{true});
  EXPECT_EQ(message_key_texts(*direct).participant, std::optional<std::string>("99887766@lid"));
}

}  // namespace
}  // namespace zadazi::binary
