#include "tandrel/theme/catalog.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <condition_variable>

#include "platform/log/testing.h"
#include "tandrel/theme/presets.h"
#include "theme_folder.h"

namespace tandrel::theme {
namespace {

namespace fs = std::filesystem;
using platform::log::Level;
using platform::log::testing::CapturingLogger;
using platform::log::testing::ScopedLogger;
using testing::TempFolder;
using testing::write;

struct Loaded {
  CatalogLoad reply;
  int wakes = 0;
  std::vector<std::string> names() const {
    std::vector<std::string> out;
    for (const CustomTheme& t : reply.themes) out.push_back(t.filename);
    return out;
  }
};

Loaded load_now(const fs::path& themes, std::vector<std::string> selected, bool install_shared) {
  auto receiver = std::make_shared<CatalogReceiver>();
  Loaded out;
  catalog::load(
      CatalogRequest{themes, std::move(selected), install_shared, [&] { ++out.wakes; }, CatalogSender(receiver)});
  auto reply = receiver->try_take();
  EXPECT_TRUE(reply.has_value());
  if (reply) out.reply = std::move(*reply);
  return out;
}

std::vector<std::string> messages(CapturingLogger& sink) {
  std::vector<std::string> out;
  for (const auto& r : sink.take()) {
    EXPECT_EQ(r.level, Level::Warn) << r.message;
    EXPECT_EQ(r.target, "tandrel_theme::catalog");
    out.push_back(r.message);
  }
  return out;
}

constexpr const char* kPalette = R"({"base": "light"})";

TEST(LoadCustomTheme, ChecksInOrderWithTheirTexts) {
  TempFolder dir;
  write(dir / "ok.json", kPalette);
  fs::create_directories(dir / "folder.json");
  std::string limit = std::string("{}") + std::string(kPaletteFileLimit - 2, ' ');
  write(dir / "limit.json", limit);
  write(dir / "over.json", limit + " ");
  write(dir / "latin1.json", "{\"colors\": {\"text\": \"\xe9\"}}");
  write(dir / "bad.json", R"({"colors": {"text": "red"}})");
  ASSERT_EQ(::mkfifo((dir / "pipe.json").c_str(), 0600), 0);  // reading it would wait for a writer
  struct Row {
    std::string name;
    std::string error;  // empty: loads
  };
  const Row rows[] = {
      {"ok.json", ""},
      {"limit.json", ""},
      {"over.json", "theme exceeds the 64 KiB file limit"},
      {"folder.json", "expected a regular file, not a directory"},
      {"pipe.json", "expected a regular file, not a directory"},
      {"latin1.json", "expected UTF-8 JSON"},
      {"bad.json", "text: expected #RRGGBB or #RRGGBBAA"},
      {"missing.json", "No such file or directory"},
      {"../ok.json", "expected a JSON filename in the themes folder"},
      {"sub/ok.json", "expected a JSON filename in the themes folder"},
      {"sub\\ok.json", "expected a JSON filename in the themes folder"},
      {"OK.JSON", "expected a JSON filename in the themes folder"},
  };
  for (const Row& row : rows) {
    auto got = load_custom_theme(dir.path(), row.name);
    if (row.error.empty()) {
      ASSERT_TRUE(got.has_value()) << row.name << ": " << got.error();
      EXPECT_EQ(got->filename, row.name);
    } else {
      ASSERT_FALSE(got.has_value()) << row.name;
      EXPECT_EQ(got.error(), row.error) << row.name;
    }
  }
}

TEST(CatalogLoad, NoFolderAndNoShippedPalettesIsEmptyAndQuiet) {
  CapturingLogger sink;
  const ScopedLogger scope(&sink, Level::Trace);
  TempFolder dir;
  Loaded got = load_now(dir / "themes", {}, false);
  EXPECT_TRUE(got.reply.themes.empty());
  EXPECT_EQ(got.reply.issue, std::nullopt);
  EXPECT_FALSE(got.reply.second_theme.has_value());
  EXPECT_EQ(got.wakes, 1);
  EXPECT_TRUE(sink.take().empty());
}

TEST(CatalogLoad, FolderAndShippedPalettesSortedByteWise) {
  CapturingLogger sink;
  const ScopedLogger scope(&sink, Level::Trace);
  TempFolder dir;
  const fs::path themes = dir / "themes";
  write(themes / "aurora.json", kPalette);
  write(themes / "broken.json", "{");
  write(themes / "notes.txt", "x");
  fs::create_directories(themes / "dir.json");
  Loaded got = load_now(themes, {}, true);
  const std::vector<std::string> want = {"Catppuccin Latte.json", "Catppuccin.json",     "Nord.json",
                                         "Ristretto.json",        "Rose Pine Dawn.json", "Rose Pine Moon.json",
                                         "Rose Pine.json",        "Tokyo Night.json",    "aurora.json"};
  EXPECT_EQ(got.names(), want);
  const auto logged = messages(sink);
  ASSERT_EQ(logged.size(), 1u);
  EXPECT_TRUE(logged[0].starts_with("unable to load theme broken.json: ")) << logged[0];
  // The damaged file is reported and left as it was.
  EXPECT_EQ(testing::read(themes / "broken.json"), "{");

  // A user's Nord.json stands for the shipped one; once recorded, deleting it takes Nord out.
  write(themes / "Nord.json", kPalette);
  got = load_now(themes, {}, true);
  const auto nord = std::find_if(got.reply.themes.begin(), got.reply.themes.end(),
                                 [](const CustomTheme& t) { return t.filename == "Nord.json"; });
  ASSERT_NE(nord, got.reply.themes.end());
  EXPECT_FALSE(nord->palette.dark);
  fs::remove(themes / "Nord.json");
  got = load_now(themes, {}, true);
  const auto after = got.names();
  EXPECT_EQ(std::count(after.begin(), after.end(), "Nord.json"), 0);
  static_cast<void>(sink.take());
}

TEST(CatalogLoad, SelectedThemesComeFirstAndReportTheirOwnFailure) {
  CapturingLogger sink;
  const ScopedLogger scope(&sink, Level::Trace);
  TempFolder dir;
  write(dir / "mine.json", kPalette);
  write(dir / "broken.json", "[1]");
  fs::create_directories(dir / "dir.json");
  Loaded got = load_now(dir.path(), {"mine.json", "broken.json", "dir.json", "../x.json"}, false);
  EXPECT_EQ(got.names(), std::vector<std::string>{"mine.json"});
  const auto logged = messages(sink);
  ASSERT_EQ(logged.size(), 3u);
  EXPECT_TRUE(logged[0].starts_with("unable to load selected theme broken.json: ")) << logged[0];
  EXPECT_EQ(logged[1], "unable to load selected theme dir.json: expected a regular file, not a directory");
  EXPECT_EQ(logged[2], "unable to load selected theme ../x.json: expected a JSON filename in the themes folder");
}

TEST(CatalogLoad, TheFolderLimits) {
  CapturingLogger sink;
  const ScopedLogger scope(&sink, Level::Trace);
  {
    TempFolder dir;
    for (int i = 0; i < 511; ++i) write(dir / ("t" + std::to_string(1000 + i) + ".txt"), "x");
    write(dir / "last.json", kPalette);
    Loaded got = load_now(dir.path(), {}, false);
    EXPECT_EQ(got.reply.issue, std::nullopt);  // 512 entries: all looked at
    EXPECT_EQ(got.names(), std::vector<std::string>{"last.json"});
    write(dir / "one-more.txt", "x");
    write(dir / "sel.json", kPalette);
    got = load_now(dir.path(), {"sel.json"}, true);
    EXPECT_EQ(got.reply.issue, CatalogIssue::TooManyEntries);
    // The selected theme and the shipped palettes (not written: the folder was full) only.
    EXPECT_EQ(got.reply.themes.size(), 9u);
    EXPECT_EQ(got.names().back(), "sel.json");
  }
  {
    TempFolder dir;
    for (int i = 0; i < 129; ++i) write(dir / ("p" + std::to_string(100 + i) + ".json"), kPalette);
    Loaded got = load_now(dir.path(), {}, false);
    EXPECT_EQ(got.reply.issue, CatalogIssue::TooManyPalettes);
    ASSERT_EQ(got.reply.themes.size(), 128u);
    EXPECT_EQ(got.names().back(), "p227.json");
  }
  static_cast<void>(sink.take());
}

TEST(CatalogLoad, AFolderThatCannotBeListedIsAnIssue) {
  CapturingLogger sink;
  const ScopedLogger scope(&sink, Level::Trace);
  TempFolder dir;
  write(dir / "themes", "not a folder");
  Loaded got = load_now(dir / "themes", {}, false);
  EXPECT_EQ(got.reply.issue, CatalogIssue::FolderUnreadable);
  EXPECT_TRUE(got.reply.themes.empty());
  const auto logged = messages(sink);
  ASSERT_EQ(logged.size(), 1u);
  EXPECT_TRUE(logged[0].starts_with("unable to read themes at " + (dir / "themes").string() + ": ")) << logged[0];
}

TEST(CatalogLoader, OnlyTheNewestReplyArrivesAndWakes) {
  TempFolder dir;
  write(dir / "a.json", kPalette);
  std::mutex mu;
  std::condition_variable cv;
  int wakes = 0;
  auto wake = [&] {
    std::lock_guard lock(mu);
    ++wakes;
    cv.notify_all();
  };
  CatalogState state;
  state.config = LoaderConfig{"velmora", false};
  catalog::start_loader(state, CatalogRequest{dir.path(), {}, false, wake, std::nullopt});
  ASSERT_NE(state.receiver, nullptr);
  {
    std::unique_lock lock(mu);
    ASSERT_TRUE(cv.wait_for(lock, std::chrono::seconds(30), [&] { return wakes == 1; }));
  }
  auto reply = state.receiver->try_take();
  ASSERT_TRUE(reply.has_value());
  ASSERT_EQ(reply->themes.size(), 1u);

  // A reply for a receiver that was replaced is dropped without a wake.
  auto old_receiver = std::make_shared<CatalogReceiver>();
  CatalogSender stale(old_receiver);
  old_receiver.reset();
  int stale_wakes = 0;
  catalog::load(CatalogRequest{dir.path(), {}, false, [&] { ++stale_wakes; }, stale});
  EXPECT_EQ(stale_wakes, 0);
}

}  // namespace
}  // namespace tandrel::theme
