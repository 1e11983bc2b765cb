// What the client tests share: a real keyed SQLite store in a temporary folder behind the persistence
// manager, an HTTP client that answers the version fetch as told, and an event recorder.
#pragma once

#include <gtest/gtest.h>
#include <orvalis/client/client.h>
#include <orvalis/client/client_builder.h>
#include <orvalis/core/event_bus.h>
#include <orvalis/http/http_client.h>
#include <orvalis/persistence/device_command.h>
#include <orvalis/persistence/persistence_manager.h>
#include <orvalis/sqlite_storage/sqlite_store.h>
#include <platform/log/testing.h>
#include <velmora_test/temp_dir.h>
#include <zadazi/runtime/runtime.h>

#include <condition_variable>
#include <deque>
#include <mutex>

namespace orvalis::client::testing {

inline constexpr std::array<std::uint8_t, 32> kStoreKey = {3, 1, 4, 1, 5, 9, 2, 6, 5, 3, 5, 8, 9, 7, 9, 3,
                                                           2, 3, 8, 4, 6, 2, 6, 4, 3, 3, 8, 3, 2, 7, 9, 5};

// Answers every request with the configured status and body, or fails it.
class FakeHttp final : public http::HttpClient {
 public:
  std::uint16_t status = 200;
  std::string body = R"(self.__swData={"client_revision":1019876543,"x":1})";
  std::optional<std::string> failure;

  zadazi::runtime::Task<std::expected<http::HttpResponse, http::HttpError>> execute(http::HttpRequest r) override {
    {
      std::lock_guard lock(mutex_);
      requests_.push_back(std::move(r));
    }
    if (failure) co_return std::unexpected(http::HttpError{*failure});
    co_return http::HttpResponse{status, std::vector<std::uint8_t>(body.begin(), body.end())};
  }
  [[nodiscard]] std::vector<http::HttpRequest> requests() const {
    std::lock_guard lock(mutex_);
    return requests_;
  }

 private:
  mutable std::mutex mutex_;
  std::vector<http::HttpRequest> requests_;
};

// Keeps every event; waits are bounded by real time.
class EventLog final : public EventHandler {
 public:
  void handle_event(const std::shared_ptr<const ClientEvent>& e) override {
    std::lock_guard lock(mutex_);
    events_.push_back(e);
    cv_.notify_all();
  }
  [[nodiscard]] std::shared_ptr<const ClientEvent> wait_for(EventType type, std::chrono::milliseconds limit,
                                                            std::size_t nth = 0) {
    std::unique_lock lock(mutex_);
    std::shared_ptr<const ClientEvent> found;
    cv_.wait_for(lock, limit, [&] {
      std::size_t seen = 0;
      for (const auto& e : events_)
        if (e->type == type && seen++ == nth) {
          found = e;
          return true;
        }
      return false;
    });
    return found;
  }
  [[nodiscard]] std::size_t count(EventType type) const {
    std::lock_guard lock(mutex_);
    return static_cast<std::size_t>(
        std::count_if(events_.begin(), events_.end(), [&](const auto& e) { return e->type == type; }));
  }
  [[nodiscard]] std::vector<EventType> types() const {
    std::lock_guard lock(mutex_);
    std::vector<EventType> out;
    for (const auto& e : events_) out.push_back(e->type);
    return out;
  }

 private:
  mutable std::mutex mutex_;
  std::condition_variable cv_;
  std::vector<std::shared_ptr<const ClientEvent>> events_;
};

// Every record logged while it lives, at every level.
class LogCapture {
 public:
  LogCapture() : scope_(&logger_, platform::log::Level::Trace) {}
  [[nodiscard]] bool contains(std::string_view text) {
    std::lock_guard lock(mutex_);
    for (auto& r : logger_.take()) kept_.push_back(std::move(r));
    for (const auto& r : kept_)
      if (r.message.find(text) != std::string::npos) return true;
    return false;
  }
  [[nodiscard]] std::size_t count(std::string_view text) {
    std::lock_guard lock(mutex_);
    for (auto& r : logger_.take()) kept_.push_back(std::move(r));
    return static_cast<std::size_t>(std::count_if(kept_.begin(), kept_.end(), [&](const auto& r) {
      return r.message.find(text) != std::string::npos;
    }));
  }

 private:
  platform::log::testing::CapturingLogger logger_;
  platform::log::testing::ScopedLogger scope_;
  std::mutex mutex_;
  std::vector<platform::log::testing::CapturedRecord> kept_;
};

// A real store file and its persistence manager on `runtime`.
struct StoreOnDisk {
  velmora_test::TempDir dir;
  std::shared_ptr<sqlite_storage::SqliteStore> store;
  std::shared_ptr<persistence::PersistenceManager> pm;

  template <typename Run>
  StoreOnDisk(const std::shared_ptr<zadazi::runtime::Runtime>& runtime, Run&& block_on,
              std::function<std::int64_t()> wall_ms = {}) {
    sqlite_storage::SqliteStoreConfig config;
    config.key.emplace(std::span<const std::uint8_t, 32>(kStoreKey));
    auto opened =
        block_on(sqlite_storage::SqliteStore::open(runtime, (dir / "session.db").string(), std::move(config)));
    EXPECT_TRUE(opened && *opened);
    if (!opened || !*opened) return;
    store = **opened;
    auto manager = block_on(persistence::PersistenceManager::open(store, *runtime, {}, std::move(wall_ms)));
    EXPECT_TRUE(manager && *manager);
    if (manager && *manager) pm = **manager;
  }
};

}  // namespace orvalis::client::testing
