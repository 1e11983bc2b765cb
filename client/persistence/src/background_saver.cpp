// The background saver: one flush after each change, after each interval and once at shutdown. It holds the
// manager only weakly between wake-ups, and gives up, loudly and visibly, after ten failures in a row.
#include <platform/log/log.h>
#include <zadazi/base/error.h>
#include <zadazi/runtime/timeout.h>

#include <algorithm>
#include <boost/asio/awaitable.hpp>
#include <chrono>

#include "orvalis/persistence/persistence_manager.h"

namespace orvalis::persistence {

namespace {

constexpr std::string_view kTarget = "orvalis::store::persistence_manager";

Task<void> wait_listener(zadazi::runtime::EventListener& listener) { co_await listener.wait(); }

Task<void> wait_shutdown(std::shared_ptr<ShutdownSignal> signal, bool& shut) {
  if (!signal) {
    // No signal: this branch never completes.
    zadazi::runtime::Event never;
    auto listener = never.listen();
    co_await listener.wait();
    co_return;
  }
  auto listener = signal->event.listen();
  if (!signal->begun.load()) co_await listener.wait();
  shut = true;
}

}  // namespace

class BackgroundSaver {
 public:
  static Task<void> run(std::weak_ptr<PersistenceManager> weak, zadazi::runtime::Duration interval,
                        std::shared_ptr<ShutdownSignal> shutdown) {
    std::uint32_t failures = 0;
    zadazi::runtime::Runtime* runtime = nullptr;
    if (auto pm = weak.lock()) {
      runtime = &pm->runtime_;
      auto initial = co_await pm->flush();
      if (!initial) {
        platform::log::error(kTarget, "Background saver: initial flush failed: {}", initial.error().message());
        failures = 1;
        pm->set_saver_status(SaverState::Running, failures, initial.error());
      }
    } else {
      co_return dropped();
    }
    for (;;) {
      std::optional<zadazi::runtime::EventListener> changed;
      if (auto pm = weak.lock()) {
        changed.emplace(pm->changed_.listen());
      } else {
        co_return dropped();
      }
      bool shut = false;
      auto woken = zadazi::runtime_internal::race(wait_listener(*changed), runtime->sleep(interval));
      auto first = zadazi::runtime_internal::race(std::move(woken), wait_shutdown(shutdown, shut));
      co_await std::move(first);
      auto pm = weak.lock();
      if (!pm) co_return dropped();
      auto result = co_await pm->flush();
      if (shut) {
        if (result) {
          platform::log::debug(kTarget, "Background saver received shutdown; final flush complete.");
          pm->set_saver_status(SaverState::Ended, 0, std::nullopt);
        } else {
          platform::log::error(kTarget, "Background saver: final flush on shutdown failed: {}",
                               result.error().message());
          pm->set_saver_status(SaverState::Ended, failures + 1, result.error());
        }
        co_return;
      }
      if (result) {
        failures = 0;
        pm->set_saver_status(SaverState::Running, 0, std::nullopt);
        continue;
      }
      ++failures;
      if (failures < kSaverFailureLimit) {
        platform::log::error(kTarget, "Background saver flush failed ({}/{}): {}", failures, kSaverFailureLimit,
                             result.error().message());
        pm->set_saver_status(SaverState::Running, failures, result.error());
        continue;
      }
      pm->saver_halted_.store(true);
      pm->set_saver_status(SaverState::Halted, failures, result.error());
      platform::log::error(kTarget,
                           "Background saver: {} consecutive flush failures, halting to prevent silent data loss. "
                           "Last error: {}",
                           failures, result.error().message());
      pm->halted_event_.notify_all();
      co_return;
    }
  }

 private:
  static void dropped() { platform::log::debug(kTarget, "PersistenceManager dropped, exiting background saver."); }
};

void PersistenceManager::start_background_saver(zadazi::runtime::Duration interval,
                                                std::shared_ptr<ShutdownSignal> shutdown) {
  set_saver_status(SaverState::Running, 0, std::nullopt);
  if (platform::log::level_admitted(platform::log::Level::Debug)) {
    const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(interval);
    std::string shown;
    zadazi::base::append_duration_debug(
        shown, static_cast<std::uint64_t>(std::max<std::int64_t>(seconds.count(), 0)),
        static_cast<std::uint32_t>(std::max<std::int64_t>((interval - seconds).count(), 0)));
    platform::log::debug(kTarget, "Background saver started (interval {})", shown);
  }
  runtime_.spawn_detached(BackgroundSaver::run(weak_from_this(), interval, std::move(shutdown)));
}

}  // namespace orvalis::persistence
