// The one live device record of the account and its way to the store. Readers take published snapshots
// without waiting; every change publishes a new snapshot and marks the record dirty; a flush writes the
// latest snapshot, and a save that a cancelled flush left running is finished by the next flush, so no
// save is lost midway. The background saver writes changes without anyone flushing and reports when it
// gives up after repeated failures.
#pragma once

#include <orvalis/store/device.h>
#include <zadazi/runtime/event.h>
#include <zadazi/runtime/runtime.h>
#include <zadazi/runtime/semaphore.h>

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>

#include "orvalis/persistence/device_command.h"
#include "orvalis/persistence/device_record.h"

namespace orvalis::store {
class Backend;
}

namespace orvalis::persistence {

using zadazi::runtime::Task;

// The client's shutdown: an event and whether shutdown has begun.
struct ShutdownSignal {
  zadazi::runtime::Event event;
  std::atomic<bool> begun{false};

  void begin() {
    begun.store(true);
    event.notify_all();
  }
};

inline constexpr std::uint32_t kSaverFailureLimit = 10;

enum class SaverState : std::uint8_t { NotStarted, Running, Halted, Ended };

struct SaverStatus {
  SaverState state = SaverState::NotStarted;
  std::uint32_t consecutive_failures = 0;
  std::optional<store::StoreError> last_error;  // of the most recent failed flush
};

struct OpenOptions {
  std::optional<std::string> push_name;
  std::optional<DevicePropsOverride> props_override;
};

class PersistenceManager : public std::enable_shared_from_this<PersistenceManager> {
 public:
  using WallClockMs = std::function<std::int64_t()>;

  // `runtime` runs the saves and the saver and must outlive the manager; `wall_ms` stamps app versions.
  [[nodiscard]] static std::shared_ptr<PersistenceManager> create(std::shared_ptr<const store::DeviceBackend> store,
                                                                  DeviceRecord device,
                                                                  zadazi::runtime::Runtime& runtime,
                                                                  WallClockMs wall_ms = {});

  // Makes sure the store has a device row, loads it (or starts a new record in memory when the row holds no
  // data), then applies the push name and property override of `options` as commands.
  [[nodiscard]] static Task<store::StoreResult<std::shared_ptr<PersistenceManager>>> open(
      std::shared_ptr<const store::DeviceBackend> store, zadazi::runtime::Runtime& runtime, OpenOptions options = {},
      WallClockMs wall_ms = {});

  PersistenceManager(const PersistenceManager&) = delete;
  PersistenceManager& operator=(const PersistenceManager&) = delete;
  ~PersistenceManager();

  // The latest published record; never waits.
  [[nodiscard]] std::shared_ptr<const DeviceRecord> device_snapshot() const;
  // The whole store contract behind the device record, when the store given implements it (null otherwise).
  [[nodiscard]] std::shared_ptr<const store::Backend> backend() const;

  // Writes the latest snapshot when the record changed since the last save. A failed save leaves the
  // record dirty and is returned; a save left running by a cancelled flush is finished first.
  [[nodiscard]] Task<store::StoreResult<void>> flush();

  // Applies one command under the write lock and publishes. A command that fails its check (check_command)
  // changes nothing: try_device_command returns the failure, process_device_command logs it.
  Task<void> process_device_command(DeviceCommand command);
  [[nodiscard]] Task<store::StoreResult<void>> try_device_command(DeviceCommand command);

  // A direct change of the live record under the write lock, published afterwards.
  Task<void> modify(std::function<void(DeviceRecord&)> change);

  // Spawns the background saver; it holds the manager weakly and ends by itself.
  void start_background_saver(zadazi::runtime::Duration interval, std::shared_ptr<ShutdownSignal> shutdown = nullptr);

  [[nodiscard]] bool dirty() const noexcept { return dirty_.load(); }
  // True once the saver stopped after kSaverFailureLimit failures in a row; explicit flushes still work.
  [[nodiscard]] bool saver_halted() const noexcept { return saver_halted_.load(); }
  [[nodiscard]] SaverStatus saver_status() const;
  // Notified (all listeners) when the saver halts, so the application can tell the user.
  [[nodiscard]] const zadazi::runtime::Event& saver_halted_event() const noexcept { return halted_event_; }
  // Notified once per publication.
  [[nodiscard]] const zadazi::runtime::Event& changed() const noexcept { return changed_; }

 private:
  struct PendingSave;
  friend class BackgroundSaver;

  PersistenceManager(std::shared_ptr<const store::DeviceBackend> store, DeviceRecord device,
                     zadazi::runtime::Runtime& runtime, WallClockMs wall_ms);

  // Runs with the write side of device_lock_ held.
  void publish_device_snapshot();
  Task<store::StoreResult<void>> await_save(std::shared_ptr<PendingSave> save);
  void set_saver_status(SaverState state, std::uint32_t failures, std::optional<store::StoreError> error);

  std::shared_ptr<const store::DeviceBackend> store_;
  zadazi::runtime::Runtime& runtime_;
  WallClockMs wall_ms_;

  zadazi::runtime::AsyncRwLock device_lock_;
  DeviceRecord live_;
  std::atomic<bool> dirty_{false};
  std::atomic<bool> saver_halted_{false};
  zadazi::runtime::Event changed_;
  zadazi::runtime::Event halted_event_;

  mutable std::shared_mutex snapshot_mutex_;
  std::shared_ptr<const DeviceRecord> snapshot_;

  zadazi::runtime::AsyncMutex save_slot_lock_;
  std::shared_ptr<PendingSave> save_slot_;  // guarded by save_slot_lock_

  mutable std::mutex status_mutex_;
  SaverStatus status_;
};

}  // namespace orvalis::persistence
