#include <gtest/gtest.h>

#include "archive_fixture.h"

namespace velmora::archive {
namespace {

using testing::ArchiveTest;
using testing::kChat;

class LabelsTest : public ArchiveTest {
 protected:
  void SetUp() override { archive_.emplace(open()); }
  Archive& archive() { return *archive_; }
  std::optional<LocalLabel> create(std::string_view name, std::int64_t at = 100, std::string_view color = "#fff") {
    auto made = archive().create_local_label(name, color, at);
    EXPECT_THAT(made, testing::IsOk());
    return made ? *made : std::nullopt;
  }
  std::optional<Archive> archive_;
};

TEST_F(LabelsTest, NamesAreTrimmedCutAndUniqueWithoutRegardToCase) {
  auto work = create("  Work \u3000");
  ASSERT_TRUE(work);
  EXPECT_EQ(work->name, "Work");
  EXPECT_FALSE(create("WORK"));
  EXPECT_TRUE(*archive().update_local_label(work->id, "WORK", "#000")) << "its own name in another case";
  auto long_name = create(std::string(8, 'x') + std::string(32, 'y'));
  ASSERT_TRUE(long_name);
  EXPECT_EQ(long_name->name, std::string(8, 'x') + std::string(24, 'y'));
  auto wide = create(
      "\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9"
      "\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9"
      "\u00e9\u00e9");
  ASSERT_TRUE(wide);
  EXPECT_EQ(wide->name.size(), 64U) << "32 scalar values, not 32 bytes";
  EXPECT_FALSE(create("   "));
  EXPECT_FALSE(*archive().update_local_label(work->id, " ", "#000"));
  EXPECT_FALSE(*archive().update_local_label(work->id, long_name->name, "#000")) << "taken by another";
  EXPECT_FALSE(*archive().update_local_label("gone", "New", "#000"));
}

TEST_F(LabelsTest, TwentyLabelsAtMostAndIdsFromTheCreationSecond) {
  for (int i = 0; i < 20; ++i) ASSERT_TRUE(create("L" + std::to_string(i), 7)) << i;
  EXPECT_FALSE(create("one more", 7));
  auto labels = archive().local_labels();
  ASSERT_TRUE(labels && labels->size() == 20);
  EXPECT_EQ((*labels)[0].id, "label-7");
  EXPECT_EQ((*labels)[1].id, "label-7-1");
  EXPECT_EQ((*labels)[19].id, "label-7-19");
  EXPECT_TRUE(*archive().delete_local_label("label-7"));
  EXPECT_FALSE(*archive().delete_local_label("label-7"));
  auto again = create("one more", 7);
  ASSERT_TRUE(again);
  EXPECT_EQ(again->id, "label-7");
  EXPECT_EQ(*archive().new_label_id(-5), "label--5");
}

TEST_F(LabelsTest, ColoursAreNormalisedOrReplaced) {
  EXPECT_EQ(normalize_label_color("#ABC"), "#aabbcc");
  EXPECT_EQ(normalize_label_color(" ##00FF7f "), "#00ff7f");
  EXPECT_EQ(normalize_label_color("red"), "#3b82f6");
  EXPECT_EQ(normalize_label_color("#12345"), "#3b82f6");
  EXPECT_EQ(normalize_label_color("#12345g"), "#3b82f6");
  auto label = create("Work", 1, "ABC");
  ASSERT_TRUE(label);
  EXPECT_EQ(label->color, "#aabbcc");
}

TEST_F(LabelsTest, AChatCarriesOnlyExistingLabelsOnceAndLosesDeletedOnes) {
  auto a = create("A", 1);
  auto b = create("B", 2);
  ASSERT_TRUE(a && b);
  const std::vector<std::string> wanted{b->id, "label-404", b->id, a->id};
  ASSERT_THAT(archive().set_chat_labels(kChat, wanted), testing::IsOk());
  EXPECT_EQ(*archive().chat_label_ids(kChat), (std::vector<std::string>{a->id, b->id})) << "in label order";
  ASSERT_TRUE(*archive().delete_local_label(a->id));
  EXPECT_EQ(*archive().chat_label_ids(kChat), std::vector<std::string>{b->id});
  EXPECT_EQ(testing::column_texts(archive().connection(), "SELECT label FROM local_chat_labels"),
            std::vector<std::string>{b->id});
  ASSERT_THAT(archive().set_chat_labels(kChat, {}), testing::IsOk());
  EXPECT_TRUE(archive().chat_label_ids(kChat)->empty());
}

}  // namespace
}  // namespace velmora::archive
