#include "velmora/settings/accounts.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>

#include "log_capture.h"

namespace velmora::settings {
namespace {
namespace fs = std::filesystem;

TEST(AccountRoster, AMissingFileIsTheDefaultRoster) {
  auto r = AccountRoster::read("/nonexistent/velmora/accounts.json");
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(*r, (AccountRoster{2, "1", {"1"}}));
}

TEST(AccountRoster, ReadingNormalisesOrRefuses) {
  struct Case {
    std::string_view json;
    std::optional<AccountRoster> roster;  // none: refused
    std::string_view error = {};
  };
  const Case cases[] = {
      {R"({"next_id":1,"active":"7","order":["3","03","3","x","7"]})", AccountRoster{8, "7", {"3", "7"}}},
      {R"({"next_id":1,"active":"9","order":["3","03","3","x","7"]})", AccountRoster{8, "3", {"3", "7"}}},
      {R"({"next_id":0,"active":"5","order":["0","abc"]})", AccountRoster{2, "1", {}}},
      {R"([5, "2", ["2"]])", AccountRoster{5, "2", {"2"}}},
      {R"({"next_id":3,"active":"1","order":["1","4294967296"]})", AccountRoster{3, "1", {"1", "4294967296"}}},
      {R"({"order":["1"],"active":"1","next_id":2,"extra":null})", AccountRoster{2, "1", {"1"}}},
      {R"([5, "2"])", std::nullopt, "struct AccountRoster with 3 elements"},
      {R"({"active":"1","order":["1"]})", std::nullopt, "missing field `next_id`"},
      {R"({"next_id":2,"next_id":2,"active":"1","order":[]})", std::nullopt, "duplicate field `next_id`"},
      {R"({"next_id":-1,"active":"1","order":[]})", std::nullopt, "next_id"},
      {R"({"next_id":4294967296,"active":"1","order":[]})", std::nullopt, "next_id"},
      {R"({"next_id":2,"active":null,"order":[]})", std::nullopt, "active"},
      {R"({"next_id":2,"active":"1","order":null})", std::nullopt, "order"},
      {R"({"next_id":2,"active":"1","order":[]} x)", std::nullopt, "trailing characters"},
  };
  for (const auto& c : cases) {
    auto r = AccountRoster::parse(c.json);
    if (!c.roster) {
      ASSERT_FALSE(r.has_value()) << c.json;
      EXPECT_NE(r.error().message().find(c.error), std::string::npos) << c.json << " -> " << r.error().message();
      continue;
    }
    ASSERT_TRUE(r.has_value()) << c.json << " -> " << r.error().message();
    r->normalise();
    EXPECT_EQ(*r, *c.roster) << c.json;
  }
}

TEST(AccountRoster, NewIdsAreNeverHandedOutTwice) {
  AccountRoster r{3, "1", {"1"}};
  EXPECT_EQ(r.add_account(), "3");
  EXPECT_EQ(r, (AccountRoster{4, "3", {"1", "3"}}));
  AccountRoster top{2, "1", {"1", "4294967295"}};
  top.normalise();
  EXPECT_EQ(top.next_id, UINT32_MAX);
  EXPECT_EQ(top.add_account(), std::nullopt);
  EXPECT_EQ(top.order.size(), 2u);
}

TEST(AccountRoster, WrittenIndentedInDeclarationOrder) {
  EXPECT_EQ((AccountRoster{4, "3", {"1", "3"}}).to_json(),
            "{\n  \"next_id\": 4,\n  \"active\": \"3\",\n  \"order\": [\n    \"1\",\n    \"3\"\n  ]\n}");
  EXPECT_EQ((AccountRoster{2, "1", {}}).to_json(), "{\n  \"next_id\": 2,\n  \"active\": \"1\",\n  \"order\": []\n}");
  const AccountRoster r{9, "5", {"5", "2"}};
  EXPECT_EQ(AccountRoster::parse(r.to_json()).value(), r);
}

TEST(AccountSettings, ReadsPartsAndRefusesBadValues) {
  struct Case {
    std::string_view json;
    std::optional<std::string> written_member;  // none: unreadable (defaults)
  };
  const Case cases[] = {
      {"{}", "\"auto_download\": true"},
      {R"({"auto_download_images":false})", "\"auto_download\": false"},
      {R"({"auto_download":true,"auto_download_images":true})", std::nullopt},
      {R"({"limit_notifications":"all"})", std::nullopt},
      {R"({"limit_notifications":"group"})", "\"limit_notifications\": \"group\""},
      {R"({"limit_notifications":{"both":null}})", "\"limit_notifications\": \"both\""},
      {R"({"notifications":null})", std::nullopt},
      {R"([false, false])", "\"send_typing\": false"},
      {R"({"wallpaper_image":"/w.png","list_filter":"label:12"})", "\"wallpaper_image\": \"/w.png\""},
  };
  for (const auto& c : cases) {
    auto r = AccountSettings::parse(c.json);
    ASSERT_EQ(r.has_value(), c.written_member.has_value()) << c.json;
    if (!r) continue;
    const std::string text = r->write().value();
    EXPECT_NE(text.find(*c.written_member), std::string::npos) << text;
    EXPECT_EQ(AccountSettings::parse(text).value(), *r);
  }
  const std::string defaults = AccountSettings{}.write().value();
  EXPECT_TRUE(defaults.starts_with("{\n  \"send_read_receipts\": true,"));
  EXPECT_TRUE(defaults.ends_with("\"call_filter\": null\n}"));
  EXPECT_NE(defaults.find("\"last_chat\": null"), std::string::npos);
  EXPECT_EQ(json::parse_strict(defaults)->size(), 11u);
  AccountSettings bad;
  bad.wallpaper_image = fs::path("/\xfe.png");
  EXPECT_EQ(bad.write().error(), json::WriteErrc::PathNotUtf8);
}

TEST(AccountSettings, AnUnreadableFileGivesTheDefaultsWithAWarning) {
  testing::LogCapture::get().take();
  const auto path = fs::temp_directory_path() / ("velmora-account-" + std::to_string(::getpid()) + ".json");
  std::ofstream(path) << R"({"limit_notifications":"all"})";
  EXPECT_EQ(AccountSettings::read(path), AccountSettings{});
  const auto lines = testing::LogCapture::get().take();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_TRUE(lines[0].starts_with("velmora::settings: account settings are unreadable, using the defaults: "));
  fs::remove(path);
  EXPECT_EQ(AccountSettings::read(path), AccountSettings{});
  EXPECT_TRUE(testing::LogCapture::get().take().empty());
}

TEST(ChatFilter, TextForms) {
  using Kind = ChatFilter::Kind;
  EXPECT_EQ(parse_chat_filter("label:12"), (ChatFilter{Kind::Label, "12"}));
  EXPECT_EQ(parse_chat_filter("label:"), std::nullopt);
  EXPECT_EQ(parse_chat_filter("Unread"), std::nullopt);
  EXPECT_EQ(parse_chat_filter("favorites"), (ChatFilter{Kind::Favorites, {}}));
  EXPECT_EQ(chat_filter_text({Kind::All, {}}), std::nullopt);
  EXPECT_EQ(chat_filter_text({Kind::Label, "a:b"}), "label:a:b");
  EXPECT_EQ(chat_filter_text({Kind::Channels, {}}), "channels");
}

TEST(Avatars, FileNamesKeepOnlyAsciiLettersAndDigits) {
  const paths::AccountFolders account{"1", "/s/accounts/1", "/c/accounts/1"};
  EXPECT_EQ(avatar_file_path(account, "123@lid", false), fs::path("/c/accounts/1/avatars/123_lid.jpg"));
  EXPECT_EQ(avatar_file_path(account, "123@lid", true), fs::path("/c/accounts/1/avatars/123_lid-full.jpg"));
  EXPECT_EQ(avatar_file_path(account, "a.b c", false).filename(), "a_b_c.jpg");
  EXPECT_EQ(avatar_file_path(account, "é😀x", false).filename(), "__x.jpg");
  EXPECT_EQ(avatar_file_path(account, "../x", false).filename(), "___x.jpg");
}

}  // namespace
}  // namespace velmora::settings
