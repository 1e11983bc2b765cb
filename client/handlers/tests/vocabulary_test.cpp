#include "orvalis/handlers/vocabulary.h"

#include <gtest/gtest.h>

#include <vector>

namespace orvalis::handlers {
namespace {

TEST(HandlerVocabularyTest, DeviceNotificationTypes) {
  struct Case {
    std::string_view word;
    std::optional<DeviceNotificationType> want;
  } cases[] = {{"add", DeviceNotificationType::Add},
               {"remove", DeviceNotificationType::Remove},
               {"update", DeviceNotificationType::Update},
               {"Add", std::nullopt},
               {"", std::nullopt}};
  for (const auto& c : cases) {
    auto r = parse_device_notification_type(c.word);
    ASSERT_EQ(r.has_value(), c.want.has_value()) << c.word;
    if (c.want) {
      EXPECT_EQ(*r, *c.want);
    } else {
      EXPECT_EQ(r.error().message(), "unknown DeviceNotificationType: " + std::string(c.word));
    }
  }
  EXPECT_EQ(debug_string(DeviceNotificationType::Add), "Add");
  EXPECT_EQ(debug_string(DeviceNotificationType::Remove), "Remove");
  EXPECT_EQ(debug_string(DeviceNotificationType::Update), "Update");
}

TEST(HandlerVocabularyTest, DeviceNotificationLine) {
  struct Case {
    DeviceNotificationType type;
    std::vector<std::uint16_t> ids;
    std::string_view line;
  } cases[] = {
      {DeviceNotificationType::Add, {}, "Device notification: user=u#1, type=Add, devices=[]"},
      {DeviceNotificationType::Remove, {3}, "Device notification: user=u#1, type=Remove, devices=[3]"},
      {DeviceNotificationType::Update, {0, 12, 65535},
       "Device notification: user=u#1, type=Update, devices=[0, 12, 65535]"},
  };
  for (const auto& c : cases) EXPECT_EQ(device_notification_line("u#1", c.type, c.ids), c.line);
}

TEST(HandlerVocabularyTest, NotificationTypesReadTheirExactText) {
  // Every value's text reads back as itself (the lookup relies on the texts being sorted).
  for (std::size_t i = 0; i < kNotificationTypeCount; ++i) {
    const auto t = static_cast<NotificationType>(i);
    auto r = parse_notification_type(notification_type_text(t));
    ASSERT_TRUE(r.has_value()) << notification_type_text(t);
    EXPECT_EQ(*r, t);
  }
  EXPECT_EQ(notification_type_text(NotificationType::AccountSync), "account_sync");
  EXPECT_EQ(notification_type_text(NotificationType::WGp2), "w:gp2");
  EXPECT_EQ(notification_type_text(NotificationType::Waffle), "waffle");
  for (std::string_view bad : {"Contacts", "", "devices ", "w:gp", "zzz", "aaa"}) {
    auto r = parse_notification_type(bad);
    ASSERT_FALSE(r.has_value()) << bad;
    EXPECT_EQ(r.error().message(), "unknown NotificationType: " + std::string(bad));
  }
}

TEST(HandlerVocabularyTest, TagsAndTexts) {
  EXPECT_EQ(kStanzaHandlerTags.front(), "message");
  EXPECT_EQ(kStanzaHandlerTags[5], "stream:error");
  EXPECT_EQ(kStanzaHandlerTags.back(), "presence");
  EXPECT_EQ(notification_timestamp_out_of_range(9223372036854775808ull).message(),
            "notification timestamp 9223372036854775808 exceeds i64::MAX");
  EXPECT_EQ(unknown_device_operation("swap").message(), "unknown device operation: swap");
  EXPECT_EQ(invalid_privacy_token_timestamp("", zadazi::binary::IntErrorKind::Empty).message(),
            "invalid timestamp '' in privacy_token notification: cannot parse integer from empty string");
}

}  // namespace
}  // namespace orvalis::handlers
