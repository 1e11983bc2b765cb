#include "zadazi/messages/message_contexts.h"

#include <gtest/gtest.h>

#include <string>

#include "message_schema/bot_metadata.schema.h"
#include "message_schema/common.schema.h"
#include "message_schema/context_info.schema.h"
#include "message_schema/media.schema.h"
#include "message_schema/message.schema.h"
#include "message_schema/message_context_info.schema.h"
#include "message_schema/text_message.schema.h"

namespace zadazi::messages {
namespace {

using message_schema::Box;
using message_schema::ContextInfo;
using message_schema::Message;
using message_schema::MessageContextInfo;

ContextInfo quoting(const char* participant) {
  ContextInfo c;
  c.quoted_message_id = "QID";
  c.quoted_sender = participant;
  c.quoted_chat = "chat@g.us";
  c.quoted_message.emplace().text = "quoted";
  c.mentioned_jids = {"1@s.whatsapp.net"};
  c.field40.emplace_back();
  c.expiration = 9;
  return c;
}

bool has_quote(const ContextInfo& c) {
  return c.quoted_message_id || c.quoted_sender || c.quoted_chat || c.quoted_message;
}

TEST(StripForCopy, MentionsGoAlwaysQuotesUnlessABotIsKept) {
  struct Case {
    const char* participant;
    bool strip_bot_quotes;
    bool quote_kept;
  };
  const Case cases[] = {
      {"4915112345678@s.whatsapp.net", true, false}, {"4915112345678@s.whatsapp.net", false, false},
      {"13135550002@s.whatsapp.net", true, false},   {"13135550002@s.whatsapp.net", false, true},
      {"867051314767696@bot", false, true},          {"garbage", false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.participant) + (c.strip_bot_quotes ? " strip" : " keep"));
    ContextInfo context = quoting(c.participant);
    strip_for_copy(context, c.strip_bot_quotes);
    EXPECT_TRUE(context.mentioned_jids.empty());
    EXPECT_TRUE(context.field40.empty());
    EXPECT_EQ(has_quote(context), c.quote_kept);
    EXPECT_EQ(context.expiration, 9u);  // other fields stay
  }
}

TEST(CleanMessageContexts, WalksContentsWrappersAndTheDeviceSentMessage) {
  Message m;
  m.image_message.emplace().context_info = quoting("1@s.whatsapp.net");
  m.text_message.emplace().context_info = quoting("1@s.whatsapp.net");
  Message& in53 = m.wrapper_53.emplace().message.emplace();
  in53.video_message.emplace().context_info = quoting("1@s.whatsapp.net");
  // A device-sent wrapper inside a wrapper is walked too (the whole walk applies to each wrapper).
  Message& in53_31 = in53.field31.emplace().message.emplace();
  in53_31.audio_message.emplace().context_info = quoting("1@s.whatsapp.net");
  Message& in31 = m.field31.emplace().message.emplace();
  in31.document_message.emplace().context_info = quoting("1@s.whatsapp.net");
  // Wrappers outside the walk's list are left alone.
  Message& in62 = m.wrapper_62.emplace().message.emplace();
  in62.image_message.emplace().context_info = quoting("1@s.whatsapp.net");

  clean_message_contexts(m, true);
  EXPECT_FALSE(has_quote(*m.image_message->context_info));
  EXPECT_FALSE(has_quote(*m.text_message->context_info));
  EXPECT_FALSE(has_quote(*in53.video_message->context_info));
  EXPECT_FALSE(has_quote(*in53_31.audio_message->context_info));
  EXPECT_FALSE(has_quote(*in31.document_message->context_info));
  EXPECT_TRUE(has_quote(*in62.image_message->context_info));
}

TEST(MergeMessageContext, InnerFieldsWinAbsentOnesComeFromOuter) {
  Box<MessageContextInfo> inner;
  inner.emplace().message_secret = std::string(32, 'i');
  inner->field15.emplace_back();
  Box<MessageContextInfo> outer;
  outer.emplace().message_secret = std::string(32, 'o');
  outer->duration_seconds = 60;
  outer->field7.emplace();
  outer->field15.resize(3);
  outer->field22 = true;

  const auto merged = merge_message_context(inner, outer);
  ASSERT_TRUE(merged);
  EXPECT_EQ(merged->message_secret, std::string(32, 'i'));
  EXPECT_EQ(merged->duration_seconds, 60u);
  EXPECT_TRUE(merged->field7);
  EXPECT_EQ(merged->field15.size(), 1u);
  EXPECT_EQ(merged->field22, true);
  // Every field of the record takes part: filling an empty inner gives the outer itself.
  Box<MessageContextInfo> empty;
  empty.emplace();
  EXPECT_EQ(*merge_message_context(empty, outer), *outer);
  EXPECT_EQ(message_schema::info_of(static_cast<const MessageContextInfo*>(nullptr)).field_count, 22u);

  EXPECT_EQ(*merge_message_context(Box<MessageContextInfo>{}, outer), *outer);
  EXPECT_EQ(*merge_message_context(inner, Box<MessageContextInfo>{}), *inner);
  EXPECT_FALSE(merge_message_context(Box<MessageContextInfo>{}, Box<MessageContextInfo>{}));
}

}  // namespace
}  // namespace zadazi::messages
