#include "zadazi/messages/message_helpers.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "message_schema/context_info.schema.h"
#include "message_schema/media.schema.h"
#include "message_schema/message.schema.h"
#include "message_schema/message_context_info.schema.h"
#include "message_schema/text_message.schema.h"

namespace zadazi::messages {
namespace {

using message_schema::ContextInfo;
using message_schema::Message;

struct BuildCase {
  const char* name;
  std::function<void(Message&)> build;
};

TEST(MessageHelpers, InnermostUnwrapsEachWrapperOnceInOrder) {
  Message m;
  Message& in31 = m.field31.emplace().message.emplace();
  Message& in40 = in31.wrapper_40.emplace().message.emplace();
  Message& in58 = in40.wrapper_58.emplace().message.emplace();
  in58.text = "deep";
  EXPECT_EQ(innermost(m).text, "deep");

  // A 40 met after 58 was already passed stays wrapped.
  Message again;
  Message& a58 = again.wrapper_58.emplace().message.emplace();
  a58.text = "level1";
  a58.wrapper_40.emplace().message.emplace().text = "level2";
  EXPECT_EQ(innermost(again).text, "level1");

  Message bare;
  bare.view_once_wrapper_37.emplace();
  EXPECT_EQ(&innermost(bare), &bare);
}

TEST(MessageHelpers, ViewOnce) {
  struct Case {
    const char* name;
    std::function<void(Message&)> build;
    bool expected;
  };
  const std::vector<Case> cases = {
      {"empty", [](Message&) {}, false},
      {"image with its own flag", [](Message& m) { m.image_message.emplace().view_once = true; }, true},
      {"image with the flag clear", [](Message& m) { m.image_message.emplace().view_once = false; }, false},
      {"device-sent around a view-once wrapper",
       [](Message& m) { m.field31.emplace().message.emplace().view_once_wrapper_55.emplace(); }, true},
      {"disappearing wrapper around view-once",
       [](Message& m) { m.wrapper_40.emplace().message.emplace().view_once_wrapper_37.emplace(); }, true},
      {"53 is not followed by the wrapper loop",
       [](Message& m) { m.wrapper_53.emplace().message.emplace().view_once_wrapper_59.emplace(); }, false},
      {"video flag in field 20", [](Message& m) { m.video_message.emplace().field20 = true; }, true},
      {"audio flag in field 21", [](Message& m) { m.audio_message.emplace().field21 = true; }, true},
      {"text flag", [](Message& m) { m.text_message.emplace().view_once = true; }, true},
      {"the image decides before the video",
       [](Message& m) {
         m.image_message.emplace();
         m.video_message.emplace().field20 = true;
       },
       false},
      {"flag found below wrappers",
       [](Message& m) { m.wrapper_53.emplace().message.emplace().image_message.emplace().view_once = true; }, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Message m;
    c.build(m);
    EXPECT_EQ(is_view_once(m), c.expected);
  }
}

TEST(MessageHelpers, Text) {
  Message plain;
  plain.text = "hi";
  EXPECT_EQ(text(plain), "hi");

  Message empty_falls_back;
  empty_falls_back.text = "";
  empty_falls_back.text_message.emplace().text = "from six";
  EXPECT_EQ(text(empty_falls_back), "from six");

  Message wrapped;
  wrapped.view_once_wrapper_59.emplace().message.emplace().text_message.emplace().text = "inner";
  EXPECT_EQ(text(wrapped), "inner");

  Message none;
  none.text = "";
  EXPECT_EQ(text(none), std::nullopt);
  none.image_message.emplace().caption = "caption";
  EXPECT_EQ(text(none), std::nullopt);
}

TEST(MessageHelpers, ContextExpiration) {
  Message m;
  EXPECT_EQ(context_expiration(m), std::nullopt);
  m.image_message.emplace().context_info.emplace().expiration = 0;  // zero does not count
  m.document_message.emplace().context_info.emplace().expiration = 86400;
  EXPECT_EQ(context_expiration(m), 86400u);
  m.text_message.emplace().context_info.emplace().expiration = 7;  // field 6 comes first in the order
  EXPECT_EQ(context_expiration(m), 7u);
}

TEST(MessageHelpers, SetContextExpiration) {
  Message only_text;
  only_text.text = "plain";
  EXPECT_FALSE(set_context_expiration(only_text, 604800));

  Message image;
  image.image_message.emplace();
  const Message before = image;
  EXPECT_FALSE(set_context_expiration(image, 0));
  EXPECT_EQ(image, before);
  ASSERT_TRUE(image.image_message->context_info.get() == nullptr);

  image.sticker_message.emplace();
  EXPECT_TRUE(set_context_expiration(image, 604800));
  ASSERT_TRUE(image.image_message->context_info);
  EXPECT_EQ(image.image_message->context_info->expiration, 604800u);
  EXPECT_FALSE(image.sticker_message->context_info);

  // A content whose context sits in its first field.
  Message f54;
  f54.field54.emplace();
  EXPECT_TRUE(set_context_expiration(f54, 60));
  EXPECT_EQ(context_expiration(f54), 60u);
}

TEST(MessageHelpers, SetContextInfo) {
  Message m;
  ContextInfo context;
  context.quoted_message_id = "q";
  EXPECT_FALSE(set_context_info(m, context));
  m.video_message.emplace().context_info.emplace().expiration = 5;
  EXPECT_TRUE(set_context_info(m, context));
  EXPECT_EQ(m.video_message->context_info->quoted_message_id, "q");
  EXPECT_EQ(m.video_message->context_info->expiration, std::nullopt);  // replaced, not merged
}

TEST(MessageHelpers, ForwardScoreCountsUpThenSticksAt127) {
  Message m;
  auto& context = m.text_message.emplace().context_info.emplace();
  context.quoted_message_id = "quoted";
  context.mentioned_jids = {"1@s.whatsapp.net"};
  m.message_context_info.emplace().message_secret = std::string(32, 's');

  Message f = prepared_for_forward(m);
  EXPECT_FALSE(f.message_context_info);
  ASSERT_TRUE(f.text_message->context_info);
  EXPECT_EQ(f.text_message->context_info->forward_count, 0u);
  EXPECT_EQ(f.text_message->context_info->forwarded, true);
  EXPECT_EQ(f.text_message->context_info->quoted_message_id, std::nullopt);
  EXPECT_TRUE(f.text_message->context_info->mentioned_jids.empty());
  // The original is untouched.
  EXPECT_EQ(m.text_message->context_info->quoted_message_id, "quoted");

  const std::vector<std::uint32_t> expected = {1, 2, 3, 4, 127, 127};
  for (const auto score : expected) {
    f = prepared_for_forward(f);
    EXPECT_EQ(f.text_message->context_info->forward_count, score);
  }

  Message big;
  auto& c = big.image_message.emplace().context_info.emplace();
  c.forward_count = 0xFFFFFFFF;
  c.forwarded = true;  // would overflow: saturates, then reads as many
  EXPECT_EQ(prepared_for_forward(big).image_message->context_info->forward_count, 127u);

  Message no_content;
  no_content.text = "x";
  EXPECT_EQ(prepared_for_forward(no_content).text, "x");
}

TEST(MessageHelpers, MentionsBot) {
  struct Case {
    const char* name;
    std::vector<std::string> mentions;
    bool expected;
  };
  const std::vector<Case> cases = {
      {"none", {}, false},
      {"person", {"4915112345678@s.whatsapp.net"}, false},
      {"bot server", {"867051314767696@bot"}, true},
      {"bot number", {"13135550002@s.whatsapp.net"}, true},
      {"second bot prefix", {"131655500123@s.whatsapp.net"}, true},
      {"bot number on a companion device", {"13135550002:3@s.whatsapp.net"}, false},
      {"bot number as a LID", {"13135550002@lid"}, false},
      {"unparseable skipped", {"not an address", "13135550002@s.whatsapp.net"}, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Message m;
    m.field31.emplace().message.emplace().text_message.emplace().context_info.emplace().mentioned_jids = c.mentions;
    EXPECT_EQ(mentions_bot(m), c.expected);
  }
}

}  // namespace
}  // namespace zadazi::messages
