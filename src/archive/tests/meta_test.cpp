#include <gtest/gtest.h>

#include "archive_fixture.h"

namespace velmora::archive {
namespace {

using testing::ArchiveTest;

class MetaTest : public ArchiveTest {
 protected:
  void SetUp() override { archive_.emplace(open()); }
  Archive& archive() { return *archive_; }
  std::optional<Archive> archive_;
};

TEST_F(MetaTest, KeysReadBackAndAMissingKeyIsNothing) {
  EXPECT_EQ(*archive().meta("me_pn"), std::nullopt);
  ASSERT_THAT(archive().set_meta("me_pn", ""), testing::IsOk());
  EXPECT_EQ(*archive().meta("me_pn"), std::optional<std::string>(""));
  ASSERT_THAT(archive().set_meta("me_pn", "1@s.whatsapp.net"), testing::IsOk());
  EXPECT_EQ(*archive().meta("me_pn"), std::optional<std::string>("1@s.whatsapp.net"));
}

TEST_F(MetaTest, DatedSettingsKeepTheNewest) {
  EXPECT_TRUE(*archive().set_unarchive_chats(true, 100));
  EXPECT_EQ(*archive().meta("unarchive_chats_at"), std::optional<std::string>("100"));
  EXPECT_TRUE(*archive().set_unarchive_chats(false, 50)) << "an older setting changes nothing";
  EXPECT_EQ(*archive().meta("unarchive_chats"), std::optional<std::string>("1"));
  EXPECT_FALSE(*archive().set_unarchive_chats(false, 100));
  EXPECT_EQ(*archive().meta("unarchive_chats"), std::optional<std::string>("0"));
  for (const char* unreadable : {"soon", "99999999999999999999", "", "+"}) {
    ASSERT_THAT(archive().set_meta("link_previews_disabled_at", unreadable), testing::IsOk());
    EXPECT_TRUE(*archive().set_link_previews_disabled(true, 1)) << unreadable;
    EXPECT_EQ(*archive().meta("link_previews_disabled_at"), std::optional<std::string>("1")) << unreadable;
  }
}

TEST_F(MetaTest, ContactNamesOnlyChangeWithWhatTheUpdateCarries) {
  ASSERT_THAT(archive().upsert_contact({"a", "Ann Lee", "Ann", "annie"}), testing::IsOk());
  ASSERT_THAT(archive().upsert_contact({"a", std::nullopt, std::nullopt, "ann2"}), testing::IsOk());
  EXPECT_EQ(**archive().contact("a"), (ContactRow{"a", "Ann Lee", "Ann", "ann2"}));
  ASSERT_THAT(archive().upsert_contact({"a", "Ann B", std::nullopt, std::nullopt}), testing::IsOk());
  EXPECT_EQ(**archive().contact("a"), (ContactRow{"a", "Ann B", std::nullopt, "ann2"}));
  EXPECT_EQ(*archive().contact("nobody"), std::nullopt);
  EXPECT_EQ(archive().contacts()->size(), 1u);
  EXPECT_TRUE(archive().lid_mappings()->empty());
}

TEST_F(MetaTest, LidAddressesResolveToTheirPhoneNumber) {
  ASSERT_TRUE(archive().connection().execute_batch("INSERT INTO lids VALUES ('777', '15550001')"));
  EXPECT_EQ(*archive().resolve_lid("777@lid"), "15550001@s.whatsapp.net");
  EXPECT_EQ(*archive().resolve_lid("778@lid"), "778@lid");
  EXPECT_EQ(*archive().resolve_lid("777@s.whatsapp.net"), "777@s.whatsapp.net");
  EXPECT_EQ(*archive().resolve_lid(""), "");
  EXPECT_EQ(*archive().lid_mappings(), (std::vector<std::pair<std::string, std::string>>{{"777", "15550001"}}));
}

}  // namespace
}  // namespace velmora::archive
