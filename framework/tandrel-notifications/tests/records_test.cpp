#include "tandrel/notifications/records.h"

#include <gtest/gtest.h>

namespace tandrel::notifications {
namespace {

Notification plain() {
  Notification n;
  n.title = "Ada";
  n.body = "hello";
  return n;
}

TEST(NotificationRecordsTest, Validate) {
  struct Case {
    const char* what;
    void (*change)(Notification&);
    bool valid;
  };
  const Case cases[] = {
      {"plain", [](Notification&) {}, true},
      {"title of 4096 bytes", [](Notification& n) { n.title.assign(4096, 'a'); }, true},
      {"title of 4097 bytes", [](Notification& n) { n.title.assign(4097, 'a'); }, false},
      {"empty title", [](Notification& n) { n.title.clear(); }, false},
      {"NUL in the title", [](Notification& n) { n.title = std::string("a\0b", 3); }, false},
      {"empty body", [](Notification& n) { n.body.clear(); }, true},
      {"body of 65536 bytes", [](Notification& n) { n.body.assign(65536, 'a'); }, true},
      {"body of 65537 bytes", [](Notification& n) { n.body.assign(65537, 'a'); }, false},
      {"NUL in the body", [](Notification& n) { n.body = std::string("a\0b", 3); }, false},
      {"four actions",
       [](Notification& n) {
         n.actions = {{"a", "A"}, {"b", "B"}, {"c", "C"}, {"d", "D"}};
       },
       true},
      {"five actions",
       [](Notification& n) {
         n.actions = {{"a", "A"}, {"b", "B"}, {"c", "C"}, {"d", "D"}, {"e", "E"}};
       },
       false},
      {"repeated action id",
       [](Notification& n) {
         n.actions = {{"a", "A"}, {"a", "B"}};
       },
       false},
      {"action id with U+0085",
       [](Notification& n) {
         n.actions = {{"a\u0085", "A"}};
       },
       false},
      {"action id with U+00A0",
       [](Notification& n) {
         n.actions = {{"a\u00a0", "A"}};
       },
       true},
      {"empty label",
       [](Notification& n) {
         n.actions = {{"a", ""}};
       },
       false},
      {"NUL in a label",
       [](Notification& n) {
         n.actions = {{"a", std::string("x\0", 2)}};
       },
       false},
      {"id of 256 bytes", [](Notification& n) { n.id = std::string(256, 'k'); }, true},
      {"id of 257 bytes", [](Notification& n) { n.id = std::string(257, 'k'); }, false},
      {"id with a tab", [](Notification& n) { n.id = "a\tb"; }, false},
      {"empty id", [](Notification& n) { n.id = ""; }, false},
      {"named sound", [](Notification& n) { n.audio = AudioNamed{"chime"}; }, true},
      {"named sound with a slash", [](Notification& n) { n.audio = AudioNamed{"a/b"}; }, false},
      {"named sound with a backslash", [](Notification& n) { n.audio = AudioNamed{"a\\b"}; }, false},
      {"named sound .", [](Notification& n) { n.audio = AudioNamed{"."}; }, false},
      {"named sound ..", [](Notification& n) { n.audio = AudioNamed{".."}; }, false},
      {"image and category as they are",
       [](Notification& n) {
         n.image = "rel/x.png";
         n.category = "\t";
       },
       true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Notification n = plain();
    c.change(n);
    EXPECT_EQ(n.validate(), c.valid);
  }
}

TEST(NotificationRecordsTest, ApplicationIds) {
  struct Case {
    std::string id;
    bool valid;
  };
  const Case cases[] = {
      {std::string(128, 'a'), true},
      {std::string(129, 'a'), false},
      {"", false},
      {"com.example.Velmora", true},
      {"velmora_2-beta", true},
      {"with blank", false},
      {"slash/no", false},
      // The id names a folder: these would name the data folder itself, its parent, or a hidden folder.
      {".", false},
      {"..", false},
      {".hidden", false},
      {"a..b", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.id);
    EXPECT_EQ(valid_app_id(c.id), c.valid);
    EXPECT_EQ(valid_config(NotifierConfig{c.id, "Velmora", {}, {}, {}, {}}), c.valid);
  }
  EXPECT_FALSE(valid_config(NotifierConfig{"velmora", "", {}, {}, {}, {}}));
  EXPECT_FALSE(valid_config(NotifierConfig{"velmora", std::string("a\0b", 3), {}, {}, {}, {}}));
  EXPECT_TRUE(valid_config(NotifierConfig{"velmora", std::string(1024, 'n'), {}, {}, {}, {}}));
  EXPECT_FALSE(valid_config(NotifierConfig{"velmora", std::string(1025, 'n'), {}, {}, {}, {}}));
}

TEST(NotificationRecordsTest, ErrorTexts) {
  EXPECT_EQ(error_message(NotificationError::InvalidConfiguration), "invalid notification configuration");
  EXPECT_EQ(error_message(NotificationError::Unavailable), "native notifications are unavailable");
  EXPECT_EQ(error_message(NotificationError::SignedBundleRequired),
            "notifications require a signed application bundle");
  EXPECT_EQ(error_message(NotificationError::PermissionNotGranted), "notification permission is not granted");
  EXPECT_EQ(error_message(NotificationError::WorkerFull), "notification worker is full");
  EXPECT_EQ(error_message(NotificationError::WorkerStopped), "notification worker stopped");
  EXPECT_EQ(error_message(NotificationError::DeliveryFailed), "native notification delivery failed");
}

}  // namespace
}  // namespace tandrel::notifications
