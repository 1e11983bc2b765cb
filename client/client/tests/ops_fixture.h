// A client over a device record held in memory, on a real runtime; optionally pointed at the stand-in.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "orvalis/client/client.h"
#include "orvalis/http/http_client.h"
#include "orvalis/persistence/persistence_manager.h"
#include "orvalis/store/device.h"
#include "orvalis/transport/transport.h"
#include "zadazi/runtime/asio_runtime.h"

namespace orvalis::client::testing {

class MemoryDeviceStore final : public store::DeviceBackend {
 public:
  store::StoreTask<void> save_device_data(const store::Device& device) const override {
    std::lock_guard lock(mutex_);
    row_ = device;
    co_return store::StoreResult<void>{};
  }
  store::StoreTask<std::optional<store::Device>> load_device_data() const override {
    std::lock_guard lock(mutex_);
    co_return row_;
  }
  store::StoreTask<bool> device_exists() const override {
    std::lock_guard lock(mutex_);
    co_return row_.has_value();
  }
  store::StoreTask<std::int32_t> create_new_device(const store::Device& /*fresh*/) const override { co_return 1; }
  store::StoreTask<void> create_snapshot(std::string_view, std::optional<std::string_view>) const override {
    co_return store::StoreResult<void>{};
  }
  store::StoreTask<store::DatabaseStats> database_stats() const override { co_return store::DatabaseStats{}; }
  store::StoreTask<void> maintenance() const override { co_return store::StoreResult<void>{}; }

 private:
  mutable std::mutex mutex_;
  mutable std::optional<store::Device> row_;
};

class NoHttp final : public http::HttpClient {
 public:
  zadazi::runtime::Task<std::expected<http::HttpResponse, http::HttpError>> execute(http::HttpRequest) override {
    co_return std::unexpected(http::HttpError{"no network in this test"});
  }
};

// For clients that never dial.
class RefusingTransport final : public transport::TransportFactory {
 public:
  boost::asio::awaitable<std::expected<transport::Connection, transport::TransportError>> create() override {
    co_return std::unexpected(transport::TransportError{"no transport in this test", {}});
  }
};

struct OpsRig {
  std::shared_ptr<zadazi::runtime::AsioRuntime> runtime;
  std::shared_ptr<persistence::PersistenceManager> persistence;
  std::shared_ptr<http::HttpClient> http = std::make_shared<NoHttp>();
  std::shared_ptr<Client> client;

  explicit OpsRig(store::Device row = persistence::new_device(1'700'000'000'000),
                  std::shared_ptr<transport::TransportFactory> factory = {}, ClientOptions options = {}) {
    auto rt = zadazi::runtime::AsioRuntime::start({.worker_threads = 2, .blocking_threads = 1});
    EXPECT_TRUE(rt.has_value());
    runtime = *rt;
    persistence::DeviceRecord record;
    record.row = std::move(row);
    persistence =
        persistence::PersistenceManager::create(std::make_shared<MemoryDeviceStore>(), std::move(record), *runtime);
    if (!factory) factory = std::make_shared<RefusingTransport>();
    ClientServices services{runtime, persistence, factory, http};
    client = Client::create(std::move(services), std::move(options));
  }
  ~OpsRig() {
    client.reset();
    persistence.reset();
    runtime->shutdown();
  }

  template <typename T>
  T run(zadazi::runtime::Task<T> task) {
    auto r = runtime->block_on(std::move(task));
    EXPECT_TRUE(r.has_value());
    return std::move(*r);
  }
};

}  // namespace orvalis::client::testing
