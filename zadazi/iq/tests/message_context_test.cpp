#include "zadazi/iq/message_context.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "message_schema/context_info.schema.h"
#include "message_schema/media.schema.h"
#include "message_schema/message.schema.h"
#include "message_schema/text_message.schema.h"

namespace zadazi::iq {
namespace {

using message_schema::Message;

void image_with_context(Message& m, const char* id) {
  m.image_message.emplace().context_info.emplace().quoted_message_id = id;
}

TEST(MessageContextInfo, TheEffectiveContentsContextIsFound) {
  struct Case {
    const char* name;
    std::function<void(Message&)> build;
    std::optional<std::string> quoted;  // the found context's quoted id, none when none is found
  };
  const std::vector<Case> cases = {
      {"empty", [](Message&) {}, std::nullopt},
      {"plain content", [](Message& m) { image_with_context(m, "plain"); }, "plain"},
      {"content without context is passed over",
       [](Message& m) {
         m.text_message.emplace();
         image_with_context(m, "image");
       },
       "image"},
      {"content order decides",
       [](Message& m) {
         m.text_message.emplace().context_info.emplace().quoted_message_id = "text";
         image_with_context(m, "image");
       },
       "text"},
      {"context in the first field", [](Message& m) { m.field54.emplace().field1.emplace().quoted_message_id = "f54"; },
       "f54"},
      {"view once", [](Message& m) { image_with_context(m.view_once_wrapper_55.emplace().message.emplace(), "once"); },
       "once"},
      {"40 inside 31 is unwrapped",
       [](Message& m) {
         Message& in31 = m.field31.emplace().message.emplace();
         image_with_context(in31.wrapper_40.emplace().message.emplace(), "deep");
       },
       "deep"},
      {"31 inside 40 stays wrapped",
       [](Message& m) {
         Message& in40 = m.wrapper_40.emplace().message.emplace();
         image_with_context(in40.field31.emplace().message.emplace(), "hidden");
       },
       std::nullopt},
      {"a wrapper without its message is not followed",
       [](Message& m) {
         m.wrapper_53.emplace();
         image_with_context(m, "outer");
       },
       "outer"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Message m;
    c.build(m);
    const auto* found = context_info(m);
    if (!c.quoted) {
      EXPECT_EQ(found, nullptr);
      continue;
    }
    ASSERT_NE(found, nullptr);
    EXPECT_EQ(found->quoted_message_id, c.quoted);
  }
}

}  // namespace
}  // namespace zadazi::iq
