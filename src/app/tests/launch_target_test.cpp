#include "velmora/app/launch_target.h"

#include <gtest/gtest.h>

#include "velmora/app/single_instance.h"

namespace velmora::app {
namespace {

TEST(LaunchTarget, ChatsAndInvites) {
  struct Case {
    std::string_view text;
    std::optional<ChatTarget> chat;
    std::optional<std::string> invite;
  };
  const Case cases[] = {
      {"+49 151 2345678", ChatTarget{"491512345678@s.whatsapp.net", {}}, {}},
      {"491512345678", ChatTarget{"491512345678@s.whatsapp.net", {}}, {}},
      {"https://wa.me/491512345678?text=Hi%20there", ChatTarget{"491512345678@s.whatsapp.net", "Hi there"}, {}},
      {"whatsapp://send?phone=491512345678&text=%F0%9F%98%80", ChatTarget{"491512345678@s.whatsapp.net", "😀"}, {}},
      {"12345", {}, {}},
      {"1234567890123456", {}, {}},
      {"hello", {}, {}},
      {"https://chat.whatsapp.com/AbCdEf123", {}, "AbCdEf123"},
      {"whatsapp://chat?code=XyZ", {}, "XyZ"},
      {"https://chat.whatsapp.com/", {}, {}},
      {"https://chat.whatsapp.com/a/b", {}, {}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(parse_launch_target(c.text), c.chat) << c.text;
    EXPECT_EQ(parse_invite_target(c.text), c.invite) << c.text;
  }
  EXPECT_EQ(percent_decode_lossy("%41%zz+%ff"), "A%zz+\xef\xbf\xbd");
}

TEST(InstanceRequests, TextFormsAreExact) {
  using namespace single_instance;
  struct Case {
    std::string_view text;
    std::optional<InstanceRequest> request;
  };
  const Case cases[] = {
      {"show", Show{}},
      {"quit", Quit{}},
      {"ping", Ping{}},
      {"reload-themes", ReloadThemes{}},
      {"Show", {}},
      {"show ", {}},
      {"open ", {}},
      {"open 491512345678@s.whatsapp.net", OpenChat{{"491512345678@s.whatsapp.net", {}}}},
      {"open 491512345678@s.whatsapp.net\t%41%zz", OpenChat{{"491512345678@s.whatsapp.net", "A%zz"}}},
      {"open 491512345678@s.whatsapp.net\t%20%20", OpenChat{{"491512345678@s.whatsapp.net", {}}}},
      {"open 12345@s.whatsapp.net", {}},
      {"open 1234567890123456@s.whatsapp.net", {}},
      {"invite AbC123", Invite{"AbC123"}},
      {"invite ", {}},
      {"invite a/b", {}},
  };
  for (const auto& c : cases) EXPECT_EQ(handle_request(c.text), c.request) << c.text;
  EXPECT_EQ(open_chat_request({"491512345678@s.whatsapp.net", "a b~"}), "open 491512345678@s.whatsapp.net\ta%20b~");
  EXPECT_EQ(open_chat_request({"491512345678@s.whatsapp.net", "   "}), "open 491512345678@s.whatsapp.net");
  EXPECT_EQ(open_chat_request({"491512345678@s.whatsapp.net", "line\nbreak"}),
            "open 491512345678@s.whatsapp.net\tline%0Abreak");
  const ChatTarget round{"491512345678@s.whatsapp.net", "Grüße\n100%"};
  EXPECT_EQ(handle_request(open_chat_request(round)), InstanceRequest(OpenChat{round}));
  EXPECT_EQ(chat_target_label(round), "+491512345678");
}

}  // namespace
}  // namespace velmora::app
