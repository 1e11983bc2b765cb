#include "orvalis/persistence/persistence_manager.h"

#include <fmt/format.h>
#include <orvalis/store/backend.h>
#include <platform/log/log.h>

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <exception>

namespace orvalis::persistence {

namespace {

constexpr std::string_view kTarget = "orvalis::store::persistence_manager";
constexpr std::string_view kBotTarget = "orvalis::bot";

std::int64_t system_ms() {
  using namespace std::chrono;
  return duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
}

// Debug notation of an optional: None, or Some(value) with texts quoted.
template <typename T, typename F>
std::string debug_optional(const std::optional<T>& v, F&& show) {
  return v ? fmt::format("Some({})", show(*v)) : std::string("None");
}

std::string describe_override(const DevicePropsOverride& o) {
  const auto quoted = [](const std::string& s) { return fmt::format("\"{}\"", s); };
  const auto version = [](const AppVersion& v) {
    return fmt::format("{}.{}.{}", v.primary.value_or(0), v.secondary.value_or(0), v.tertiary.value_or(0));
  };
  const auto number = [](auto n) { return fmt::format("{}", n); };
  return fmt::format(
      "Applying device props override: os={} version={} platform_type={} require_full_sync={} "
      "history_sync_config={}",
      debug_optional(o.os, quoted), debug_optional(o.version, version), debug_optional(o.platform_type, number),
      debug_optional(o.require_full_sync, number), o.history_sync_config ? "overridden" : "default");
}

}  // namespace

// A save owns its snapshot and the store handle, so it runs to its end even when the flush that started it
// is cancelled; the next flush collects its result.
struct PersistenceManager::PendingSave {
  std::mutex mutex;
  std::optional<store::StoreResult<void>> result;
  zadazi::runtime::Event done;

  void finish(store::StoreResult<void> r) {
    {
      std::lock_guard lock(mutex);
      result = std::move(r);
    }
    done.notify_all();
  }
  std::optional<store::StoreResult<void>> peek() {
    std::lock_guard lock(mutex);
    return result;
  }
};

namespace {

Task<void> run_save(std::shared_ptr<const store::DeviceBackend> store, std::shared_ptr<const DeviceRecord> snapshot,
                    std::function<void(store::StoreResult<void>)> finish) {
  std::optional<store::StoreResult<void>> result;
  try {
    result = co_await store->save_device_data(snapshot->row);
  } catch (...) {
    // Stopped by the runtime's shutdown: the record stays dirty for whoever runs next.
    finish(std::unexpected(store::StoreError::io(store::text_cause("the device save was stopped"))));
    throw;
  }
  finish(std::move(*result));
}

}  // namespace

PersistenceManager::PersistenceManager(std::shared_ptr<const store::DeviceBackend> store, DeviceRecord device,
                                       zadazi::runtime::Runtime& runtime, WallClockMs wall_ms)
    : store_(std::move(store)),
      runtime_(runtime),
      wall_ms_(wall_ms ? std::move(wall_ms) : WallClockMs(system_ms)),
      live_(std::move(device)),
      snapshot_(std::make_shared<const DeviceRecord>(live_)) {}

PersistenceManager::~PersistenceManager() = default;

std::shared_ptr<PersistenceManager> PersistenceManager::create(std::shared_ptr<const store::DeviceBackend> store,
                                                               DeviceRecord device, zadazi::runtime::Runtime& runtime,
                                                               WallClockMs wall_ms) {
  return std::shared_ptr<PersistenceManager>(
      new PersistenceManager(std::move(store), std::move(device), runtime, std::move(wall_ms)));
}

Task<store::StoreResult<std::shared_ptr<PersistenceManager>>> PersistenceManager::open(
    std::shared_ptr<const store::DeviceBackend> store, zadazi::runtime::Runtime& runtime, OpenOptions options,
    WallClockMs wall_ms) {
  using Result = store::StoreResult<std::shared_ptr<PersistenceManager>>;
  platform::log::debug(kTarget, "PersistenceManager: Ensuring device row exists.");
  if (!wall_ms) wall_ms = system_ms;
  auto exists = co_await store->device_exists();
  if (!exists) co_return Result(std::unexpected(std::move(exists).error()));
  if (!*exists) {
    platform::log::debug(kTarget, "PersistenceManager: No device row found. Creating new device row.");
    const store::Device fresh = new_device(wall_ms());
    auto id = co_await store->create_new_device(fresh);
    if (!id) co_return Result(std::unexpected(std::move(id).error()));
    platform::log::debug(kTarget, "PersistenceManager: Created device row with id={}.", *id);
  }
  platform::log::debug(kTarget, "PersistenceManager: Attempting to load device data via Backend.");
  auto loaded = co_await store->load_device_data();
  if (!loaded) co_return Result(std::unexpected(std::move(loaded).error()));
  DeviceRecord record;
  if (*loaded) {
    platform::log::debug(kTarget, "PersistenceManager: Loaded existing device data. Initializing Device.");
    record.row = std::move(**loaded);
  } else {
    platform::log::debug(kTarget, "PersistenceManager: No data yet; initializing default Device in memory.");
    record.row = new_device(wall_ms());
  }
  auto manager = create(std::move(store), std::move(record), runtime, std::move(wall_ms));
  // Commands are named before they are awaited: g++ 12 destroys aggregate temporaries of a co_await twice.
  if (options.push_name) {
    DeviceCommand set_name = cmd::SetPushName{std::move(*options.push_name)};
    co_await manager->process_device_command(std::move(set_name));
  }
  if (options.props_override && options.props_override->any()) {
    platform::log::info(kBotTarget, "{}", describe_override(*options.props_override));
    DeviceCommand apply = cmd::ApplyPropsOverride{std::move(*options.props_override)};
    co_await manager->process_device_command(std::move(apply));
  }
  co_return Result(std::move(manager));
}

std::shared_ptr<const store::Backend> PersistenceManager::backend() const {
  return std::dynamic_pointer_cast<const store::Backend>(store_);
}

std::shared_ptr<const DeviceRecord> PersistenceManager::device_snapshot() const {
  std::shared_lock lock(snapshot_mutex_);
  return snapshot_;
}

void PersistenceManager::publish_device_snapshot() {
  dirty_.store(true);
  auto next = std::make_shared<const DeviceRecord>(live_);
  {
    std::unique_lock lock(snapshot_mutex_);
    snapshot_.swap(next);
  }
  next.reset();  // the old snapshot, released outside the lock
  changed_.notify_all();
}

Task<store::StoreResult<void>> PersistenceManager::await_save(std::shared_ptr<PendingSave> save) {
  for (;;) {
    auto listener = save->done.listen();
    if (auto result = save->peek()) co_return std::move(*result);
    co_await listener.wait();
  }
}

Task<store::StoreResult<void>> PersistenceManager::flush() {
  auto slot = co_await save_slot_lock_.lock();
  if (save_slot_) {
    auto left = co_await await_save(save_slot_);
    save_slot_.reset();
    if (!left) {
      dirty_.store(true);
      co_return left;
    }
  }
  std::shared_ptr<const DeviceRecord> snapshot;
  {
    auto read = co_await device_lock_.read();
    if (!dirty_.exchange(false)) co_return store::StoreResult<void>{};
    snapshot = device_snapshot();
  }
  auto save = std::make_shared<PendingSave>();
  save_slot_ = save;
  runtime_.spawn_detached(
      run_save(store_, std::move(snapshot), [save](store::StoreResult<void> r) { save->finish(std::move(r)); }));
  auto result = co_await await_save(save);
  save_slot_.reset();
  if (!result) dirty_.store(true);
  co_return result;
}

Task<store::StoreResult<void>> PersistenceManager::try_device_command(DeviceCommand command) {
  zadazi::runtime::MutexGuard slot;
  if (changes_identity(command)) slot = co_await save_slot_lock_.lock();
  auto write = co_await device_lock_.write();
  if (auto checked = check_command(live_, command); !checked) co_return checked;
  apply_command(live_, std::move(command), wall_ms_());
  publish_device_snapshot();
  co_return store::StoreResult<void>{};
}

Task<void> PersistenceManager::process_device_command(DeviceCommand command) {
  if (auto applied = co_await try_device_command(std::move(command)); !applied)
    platform::log::warn(kTarget, "Device command refused: {}", applied.error().message());
}

Task<void> PersistenceManager::modify(std::function<void(DeviceRecord&)> change) {
  auto write = co_await device_lock_.write();
  change(live_);
  publish_device_snapshot();
}

SaverStatus PersistenceManager::saver_status() const {
  std::lock_guard lock(status_mutex_);
  return status_;
}

void PersistenceManager::set_saver_status(SaverState state, std::uint32_t failures,
                                          std::optional<store::StoreError> error) {
  std::lock_guard lock(status_mutex_);
  status_.state = state;
  status_.consecutive_failures = failures;
  if (error) status_.last_error = std::move(error);
}

}  // namespace orvalis::persistence
