#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

#include "zadazi/iq/privacy.h"
#include "zadazi/iq/usync_protocol.h"

namespace zadazi::iq {
namespace {

TEST(UsyncProtocolTest, WireNamesFollowDiscriminantOrder) {
  constexpr std::string_view kNames[] = {"feature", "devices",  "contact",           "picture",
                                         "status",  "business", "disappearing_mode", "lid",
                                         "bot",     "username", "text_status"};
  for (std::size_t i = 0; i < std::size(kNames); ++i) {
    EXPECT_EQ(wire_name(static_cast<UsyncProtocol>(i)), kNames[i]) << "discriminant " << i;
  }
  EXPECT_EQ(static_cast<int>(UsyncProtocol::TextStatus), 10);
}

TEST(Privacy, FindsFirstEntryOfCategory) {
  const std::vector<PrivacySetting> list = {
      {"all", privacy_category_from_wire("last")},
      {"none", privacy_category_from_wire("readreceipts")},
      {"x", privacy_category_from_wire("futurething")},
      {"all", privacy_category_from_wire("readreceipts")},
  };
  const auto* rr = find_privacy_setting(list, PrivacyCategoryName::ReadReceipts);
  ASSERT_NE(rr, nullptr);
  EXPECT_EQ(rr->value, "none");
  const auto* free = find_privacy_setting(list, std::string("futurething"));
  ASSERT_NE(free, nullptr);
  EXPECT_EQ(free->value, "x");
  EXPECT_EQ(find_privacy_setting(list, PrivacyCategoryName::Online), nullptr);
  EXPECT_EQ(find_privacy_setting(list, std::string("FutureThing")), nullptr);
  for (int i = 0; i <= static_cast<int>(PrivacyCategoryName::Defense); ++i) {
    const auto name = static_cast<PrivacyCategoryName>(i);
    EXPECT_EQ(privacy_category_from_wire(privacy_category_wire_name(name)), PrivacyCategory(name));
  }
}

}  // namespace
}  // namespace zadazi::iq
