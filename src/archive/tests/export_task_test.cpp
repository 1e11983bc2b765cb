#include "velmora/archive/export_task.h"

#include <gtest/gtest.h>

#include <fstream>

#include "archive_fixture.h"

namespace velmora::archive {
namespace {

using testing::ArchiveTest;
using testing::kChat;
using testing::text_message;

TEST(ExportDestination, ItsFolderMustExistAndLieOutsideTheApplicationData) {
  velmora_test::TempDir dir;
  const auto state = dir / "state" / "accounts" / "a1";
  const auto cache = dir / "cache" / "accounts" / "a1";
  for (const auto& d : {state, cache, dir / "state-sibling", dir / "out"}) std::filesystem::create_directories(d);
  struct Case {
    std::filesystem::path destination;
    std::optional<std::string> refusal;
  };
  const std::string inside = "Choose a folder outside Velmora's application data";
  const Case cases[] = {
      {"chat.txt", "Choose an export folder"},
      {state / "chat.txt", inside},
      {dir / "state" / "chat.txt", inside},
      {dir / "cache" / "accounts" / "chat.zip", inside},
      {dir / "state-sibling" / "chat.txt", std::nullopt},
      {dir / "out" / "chat.txt", std::nullopt},
  };
  for (const auto& c : cases) {
    auto checked = check_export_destination(c.destination, state, cache);
    if (c.refusal) {
      ASSERT_FALSE(checked) << c.destination;
      EXPECT_EQ(checked.error().message(), *c.refusal) << c.destination;
    } else {
      EXPECT_TRUE(checked) << c.destination << ": " << checked.error().alternate();
    }
  }
  // A link into the data is followed before the test.
  std::filesystem::create_directory_symlink(dir / "state", dir / "out" / "link");
  EXPECT_FALSE(check_export_destination(dir / "out" / "link" / "chat.txt", state, cache));
  EXPECT_FALSE(check_export_destination(dir / "missing" / "chat.txt", state, cache));
}

class ExportTaskTest : public ArchiveTest {
 protected:
  ExportTaskInput input() {
    ExportTaskInput in;
    in.destination = out_ / "chat.txt";
    in.state_dir = dir_ / "state" / "accounts" / "a1";
    in.cache_dir = dir_ / "cache" / "accounts" / "a1";
    std::filesystem::create_directories(in.state_dir);
    in.archive_path = path();
    in.chat = kChat;
    return in;
  }
  velmora_test::TempDir out_;
};

TEST_F(ExportTaskTest, ExportsThroughItsOwnReadOnlyConnection) {
  {
    auto archive = open();
    ASSERT_THAT(archive.ensure_chat(kChat, "Ann"), testing::IsOk());
    ASSERT_THAT(archive.store_message(text_message(kChat, "m", 1'700'000'000, "exported words")), testing::IsOk());
  }
  std::atomic<bool> cancel = false;
  const auto outcome = run_chat_export_task(input(), store(), cancel, [](const ExportCounts&) {});
  ASSERT_EQ(outcome.kind, ExportOutcome::Kind::Saved) << outcome.message;
  EXPECT_EQ(outcome.counts.messages, 1U);
  EXPECT_EQ(outcome.destination, input().destination);
  EXPECT_NE(velmora_test::read_file(input().destination).find("exported words"), std::string::npos);
}

TEST_F(ExportTaskTest, AnArchiveInAFolderWithUriCharactersIsRead) {
  {
    auto archive = open();
    ASSERT_THAT(archive.ensure_chat(kChat, "Ann"), testing::IsOk());
    ASSERT_THAT(archive.store_message(text_message(kChat, "m", 1'700'000'000, "odd folder")), testing::IsOk());
  }
  auto in = input();
  const auto folder = out_ / "a?b#c%20d";
  std::filesystem::create_directories(folder);
  in.archive_path = folder / "archive.db";
  std::filesystem::copy_file(path(), in.archive_path);
  std::atomic<bool> cancel = false;
  const auto outcome = run_chat_export_task(in, store(), cancel, {});
  ASSERT_EQ(outcome.kind, ExportOutcome::Kind::Saved) << outcome.message;
  EXPECT_NE(velmora_test::read_file(in.destination).find("odd folder"), std::string::npos);
}

TEST_F(ExportTaskTest, ACancelOrAMissingArchiveEndsItWithoutAFile) {
  { auto archive = open(); }
  std::atomic<bool> cancel = true;
  EXPECT_EQ(run_chat_export_task(input(), store(), cancel, {}).kind, ExportOutcome::Kind::Cancelled);
  cancel = false;

  auto linked = input();
  linked.archive_path = out_ / "archive-link.db";
  std::filesystem::create_symlink(path(), linked.archive_path);
  auto missing = input();
  missing.archive_path = out_ / "none.db";
  for (const auto& in : {linked, missing}) {
    const auto outcome = run_chat_export_task(in, store(), cancel, {});
    EXPECT_EQ(outcome.kind, ExportOutcome::Kind::Failed);
    EXPECT_EQ(outcome.message, "The archive is unavailable");
  }
  auto inside = input();
  inside.destination = inside.state_dir / "chat.txt";
  EXPECT_EQ(run_chat_export_task(inside, store(), cancel, {}).message,
            "Choose a folder outside Velmora's application data");
  EXPECT_FALSE(std::filesystem::exists(input().destination));
}

}  // namespace
}  // namespace velmora::archive
