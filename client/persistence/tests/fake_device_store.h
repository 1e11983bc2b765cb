// A device store in memory with failure injection and a pause point inside the save.
#pragma once

#include <orvalis/store/device.h>
#include <zadazi/runtime/event.h>

#include <atomic>
#include <boost/asio/awaitable.hpp>
#include <mutex>
#include <optional>
#include <vector>

namespace orvalis::persistence::testing {

class FakeDeviceStore final : public store::DeviceBackend {
 public:
  struct State {
    std::mutex mutex;
    bool row_exists = false;
    std::optional<store::Device> row;
    std::optional<store::Device> created;  // the identity create_new_device was handed
    std::vector<store::Device> saves;      // every successful save, in order
    int fail_next_saves = 0;
    bool fail_exists = false;
    bool fail_load = false;
    // While set, a save waits (after it started) until the gate is opened.
    bool paused = false;
    zadazi::runtime::Event gate;
    std::atomic<int> save_calls{0};
    std::atomic<int> saves_waiting{0};
  };

  std::shared_ptr<State> state = std::make_shared<State>();

  void open_gate() const {
    {
      std::lock_guard lock(state->mutex);
      state->paused = false;
    }
    state->gate.notify_all();
  }

  store::StoreTask<void> save_device_data(const store::Device& device) const override {
    auto s = state;
    ++s->save_calls;
    for (;;) {
      auto listener = s->gate.listen();
      {
        std::lock_guard lock(s->mutex);
        if (!s->paused) break;
      }
      ++s->saves_waiting;
      co_await listener.wait();
      --s->saves_waiting;
    }
    std::lock_guard lock(s->mutex);
    if (s->fail_next_saves > 0) {
      --s->fail_next_saves;
      co_return std::unexpected(store::StoreError::database(store::text_cause("disk I/O error")));
    }
    s->row = device;
    s->row_exists = true;
    s->saves.push_back(device);
    co_return store::StoreResult<void>{};
  }
  store::StoreTask<std::optional<store::Device>> load_device_data() const override {
    std::lock_guard lock(state->mutex);
    if (state->fail_load) co_return std::unexpected(store::StoreError::database(store::text_cause("locked")));
    co_return state->row;
  }
  store::StoreTask<bool> device_exists() const override {
    std::lock_guard lock(state->mutex);
    if (state->fail_exists) co_return std::unexpected(store::StoreError::connection(store::text_cause("gone")));
    co_return state->row_exists;
  }
  store::StoreTask<std::int32_t> create_new_device(const store::Device& fresh) const override {
    std::lock_guard lock(state->mutex);
    state->row_exists = true;
    state->created = fresh;
    co_return 1;
  }
  store::StoreTask<void> create_snapshot(std::string_view, std::optional<std::string_view>) const override {
    co_return store::StoreResult<void>{};
  }
  store::StoreTask<store::DatabaseStats> database_stats() const override { co_return store::DatabaseStats{}; }
  store::StoreTask<void> maintenance() const override { co_return store::StoreResult<void>{}; }
};

}  // namespace orvalis::persistence::testing
