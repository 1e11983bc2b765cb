// Two mended faults. The chat-lock code of the chat-list search is derived off the window's thread, once
// per entered code, so typing never waits for the key derivation. A settings save that fails is reported
// and the settings stay to be saved, never counted as saved.
#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <thread>

#include "app_fixture.h"

namespace velmora::app::testing {
namespace {

using namespace std::chrono_literals;

// A derivation that waits until the test lets it finish, and notes the threads it ran on.
struct GatedVerify {
  std::mutex mutex;
  std::condition_variable changed;
  bool open = false;
  std::vector<std::thread::id> threads;
  std::vector<std::string> texts;
  std::thread::id window_thread = std::this_thread::get_id();
  void wait_started() {
    std::unique_lock lock(mutex);
    changed.wait(lock, [&] { return !texts.empty(); });
  }
  void release() {
    std::lock_guard lock(mutex);
    open = true;
    changed.notify_all();
  }
  ChatLockCheck::Verify function() {
    return [this](const std::string& hash, const std::string& text) {
      std::unique_lock lock(mutex);
      threads.push_back(std::this_thread::get_id());
      texts.push_back(text);
      changed.notify_all();
      // Never blocks the window's own thread: a derivation there is reported by the checks below.
      if (std::this_thread::get_id() != window_thread) changed.wait(lock, [&] { return open; });
      return settings::verify_chat_lock_code(
          [&] {
            settings::Settings s;
            s.chat_lock_code_hash = hash;
            return s;
          }(),
          text);
    };
  }
};

class FaultsTest : public AppFixture {};

TEST_F(FaultsTest, TheChatLockCodeIsDerivedOffTheWindowThreadOncePerEnteredCode) {
  settings::Settings s;
  settings::hash_chat_lock_code(s, "2468");
  GatedVerify gate;
  start({}, s, gate.function());
  // Typing the code a key a frame: no frame waits for a derivation, whichever is running.
  for (const char* typed : {"2", "24", "246", "2468"}) {
    app->account().search_text = typed;
    EXPECT_FALSE(app->search_is_chat_lock_code()) << typed;
    frame();
    if (std::string_view(typed) == "2") gate.wait_started();
  }
  gate.release();
  app->chat_lock_check->wait_idle();
  EXPECT_TRUE(app->search_is_chat_lock_code());
  // The first key's derivation was running; the keys in between were replaced by the last one.
  {
    std::lock_guard lock(gate.mutex);
    EXPECT_EQ(gate.texts, (std::vector<std::string>{"2", "2468"}));
    for (auto id : gate.threads) EXPECT_NE(id, std::this_thread::get_id());
  }
  // Asked again and again: answered from the cache.
  for (int i = 0; i < 10; ++i) EXPECT_TRUE(app->search_is_chat_lock_code());
  EXPECT_EQ(app->chat_lock_check->derivations(), 2u);
  // A new stored code invalidates the answer.
  settings::hash_chat_lock_code(app->settings, "1357");
  EXPECT_FALSE(app->search_is_chat_lock_code());
  app->chat_lock_check->wait_idle();
  EXPECT_FALSE(app->search_is_chat_lock_code());
  EXPECT_EQ(app->chat_lock_check->derivations(), 3u);
}

TEST_F(FaultsTest, LockedChatsShowOnlyWhileTheCodeIsTypedOrTheyWereOpenedUnderTheStoredCode) {
  settings::Settings s;
  settings::hash_chat_lock_code(s, "2468");
  start({}, s);
  auto locked = row("l@s.whatsapp.net", 5);
  locked.locked = true;
  app->accounts[0].chat_rows = {locked, row("o@s.whatsapp.net", 4)};
  EXPECT_EQ(app->visible_chat_rows().size(), 1u);
  app->account().search_text = "2468";
  (void)app->search_is_chat_lock_code();
  app->chat_lock_check->wait_idle();
  // Not opened in this session: the code alone shows nothing.
  EXPECT_FALSE(app->locked_chats_visible());
  app->locked_chats_open = true;
  ASSERT_TRUE(app->locked_chats_visible());
  const auto rows = app->visible_chat_rows();
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0]->id, "l@s.whatsapp.net");
  app->hide_window();
  EXPECT_FALSE(app->locked_chats_open);
  EXPECT_TRUE(app->account().search_text.empty());
  EXPECT_TRUE(app->window_hidden);
}

TEST_F(FaultsTest, ASettingsFileThatCannotBeWrittenIsReportedAndKeptToSave) {
  start();
  // A folder where the file must go: the writer's rename fails whoever runs the test.
  std::filesystem::create_directories(folders.config / "settings.json" / "in-the-way");
  app->settings.zoom = 1.5f;
  app->settings_dirty = true;
  advance(3s);
  frame();
  EXPECT_FALSE(app->settings_dirty);
  ASSERT_TRUE(app->file_writer.flush(std::chrono::seconds(60)));
  frame();
  ASSERT_FALSE(app->toasts.empty());
  EXPECT_TRUE(app->toasts.back().is_error);
  EXPECT_EQ(app->toasts.back().text, "Could not save the settings. Your changes are kept and will be saved again.");
  EXPECT_TRUE(app->settings_dirty);

  // Once the way is clear, the next due write saves them.
  std::filesystem::remove_all(folders.config / "settings.json");
  advance(3s);
  frame();
  ASSERT_TRUE(app->file_writer.flush(std::chrono::seconds(60)));
  frame();
  EXPECT_FALSE(app->settings_dirty);
  EXPECT_EQ(settings::load(folders.config / "settings.json").settings.zoom, 1.5f);
}

TEST_F(FaultsTest, SettingsThatCannotBeWrittenAsTextAreReportedAndKeptToSave) {
  start();
  app->settings.download_folder = std::filesystem::path(std::string("/tmp/\xff\xfe"));
  app->settings_dirty = true;
  advance(3s);
  frame();
  ASSERT_FALSE(app->toasts.empty());
  EXPECT_TRUE(app->toasts.back().is_error);
  EXPECT_TRUE(app->settings_dirty);
}

TEST_F(FaultsTest, SettingsAreWrittenAtMostOnceEveryTwoSeconds) {
  start();
  const auto first = app->settings_saved_at;
  app->settings_dirty = true;
  advance(2s);
  frame();
  EXPECT_TRUE(app->settings_dirty);
  EXPECT_EQ(app->settings_saved_at, first);
  advance(1ms);
  frame();
  EXPECT_FALSE(app->settings_dirty);
}

}  // namespace
}  // namespace velmora::app::testing
