// An application state over real folders and settings files, with each account's worker replaced by a
// recorder: the test sends the reports a worker would send and reads the commands the window sent. Time is
// a virtual clock the test moves.
#pragma once

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "velmora/app/state/app.h"
#include "velmora_test/temp_dir.h"

namespace velmora::app::testing {

struct FakeWorkers {
  std::map<std::string, backend::WorkerEnds> sides;
  // Everything the window sent to one account, in order, taken out of its channel.
  std::vector<backend::WorkerCommand> take(const std::string& account) { return sides.at(account).take_commands(); }
  void report(const std::string& account, backend::WorkerReport r) { sides.at(account).report(std::move(r)); }
};

template <class C>
std::vector<C> only(const std::vector<backend::WorkerCommand>& commands) {
  std::vector<C> out;
  for (const auto& c : commands)
    if (auto* p = std::get_if<C>(&c.payload)) out.push_back(*p);
  return out;
}

inline archive::ChatRow row(std::string id, std::int64_t last_activity, std::uint32_t unread = 0) {
  archive::ChatRow r;
  r.id = std::move(id);
  r.name = r.id;
  r.last_activity = last_activity;
  r.unread = unread;
  r.kind = archive::ChatKind::for_chat_id(r.id);
  return r;
}

inline archive::StoredMessage message(std::string chat, std::string id, std::int64_t time, std::string text = "hi") {
  archive::StoredMessage m;
  m.chat = std::move(chat);
  m.id = std::move(id);
  m.timestamp = time;
  m.content = content::kind::Text{std::move(text), std::nullopt};
  return m;
}

class AppFixture : public ::testing::Test {
 protected:
  // `roster` is the text of accounts.json; empty for a first start.
  void start(std::string roster = {}, settings::Settings s = {}, ChatLockCheck::Verify verify = {}) {
    folders = {dir / "config", dir / "state", dir / "cache", dir / "run"};
    for (const auto& p : {folders.config, folders.state, folders.cache, folders.run})
      std::filesystem::create_directories(p);
    if (!roster.empty()) {
      std::ofstream(folders.config / "accounts.json") << roster;
    }
    AppStart st;
    st.paths = folders;
    st.settings = std::move(s);
    st.start_backend = [this](const account::Account& a) {
      auto [handle, side] = backend::BackendHandle::connect();
      workers.sides.insert_or_assign(a.id, std::move(side));
      return std::move(handle);
    };
    st.clock = [this] { return now; };
    st.verify_chat_lock = std::move(verify);
    auto made = App::create(std::move(st));
    ASSERT_TRUE(made.has_value()) << made.error();
    app = std::move(*made);
  }
  // The file writer's thread outlives the App; what it still holds must reach the disk before the
  // folders are cleared or removed.
  void stop() {
    if (app) {
      EXPECT_TRUE(app->file_writer.flush(std::chrono::seconds(30)));
    }
    app.reset();
  }
  void TearDown() override { stop(); }
  void frame() { app->update(nullptr); }
  void advance(Clock::duration d) { now += d; }
  std::vector<std::string> row_ids(std::size_t account = 0) const {
    std::vector<std::string> ids;
    for (const auto& r : app->accounts[account].chat_rows) ids.push_back(r.id);
    return ids;
  }
  std::vector<std::string> page_ids(const std::string& chat, std::size_t account = 0) const {
    std::vector<std::string> ids;
    auto it = app->accounts[account].pages.find(chat);
    if (it == app->accounts[account].pages.end()) return ids;
    for (const auto& m : it->second.messages) ids.push_back(m.id);
    return ids;
  }

  velmora_test::TempDir dir;
  paths::DataFolders folders;
  FakeWorkers workers;
  Clock::time_point now = Clock::time_point{} + std::chrono::hours(1000);
  std::unique_ptr<App> app;
};

}  // namespace velmora::app::testing
