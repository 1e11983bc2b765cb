// A client on the virtual clock over a real store file, with a receive-path batch whose behaviour the test
// sets: how many entries it holds, whether commits and flushes succeed, and whether a commit hangs.
#pragma once

#include <orvalis/client/inbound_durability.h>
#include <orvalis/core/lifecycle.h>
#include <orvalis/persistence/flush_scope.h>
#include <orvalis/transport/transport.h>
#include <zadazi/runtime/cancel_token.h>
#include <zadazi/runtime/event.h>
#include <zadazi/runtime/semaphore.h>
#include <zadazi/runtime/test_runtime.h>

#include "client_fixture.h"
#include "quiet_durability.h"

namespace orvalis::client::testing {

class FakeDurability final : public InboundDurability {
 public:
  // Set by the test.
  std::size_t entries = 0;
  bool drain_mode = false;
  bool deferred = false;
  bool commit_ok = true;
  bool flush_ok = true;
  bool hang = false;               // commits wait until `release` is notified
  std::size_t arrive_during_commit = 0;
  std::uint64_t counter = 0;
  std::uint64_t epoch = 0;
  zadazi::runtime::Event release;

  // Counted.
  int commits = 0, committed_entries = 0, flushes = 0, resets = 0, trims = 0, receipts_flushed = 0,
      receipts_dropped = 0, left_drain = 0, transitions = 0, deferrals = 0, forced_exits = 0, shutdowns = 0,
      settles = 0;

  std::uint64_t batch_counter() const override { return counter; }
  TakenEntries take_uncommitted() override { return {nullptr, std::exchange(entries, 0), drain_mode}; }
  TakenEntries take_for_settle() override {
    ++settles;
    const bool was = std::exchange(drain_mode, false);
    return {nullptr, std::exchange(entries, 0), was};
  }
  bool has_uncommitted() const override { return entries > 0; }
  zadazi::runtime::Task<bool> commit(TakenEntries taken) override {
    // A commit dropped before it ends puts its entries back, as the receive path's guard does.
    struct Restore {
      FakeDurability* self;
      std::size_t count;
      bool done = false;
      ~Restore() {
        if (!done) self->entries += count;
      }
    } restore{this, taken.count};
    ++commits;
    if (hang) {
      auto listener = release.listen();
      co_await listener.wait();
    }
    entries += arrive_during_commit;
    restore.done = true;
    if (commit_ok) {
      committed_entries += static_cast<int>(taken.count);
      ++counter;
    } else {
      entries += taken.count;
    }
    co_return commit_ok;
  }
  void leave_drain_mode() override {
    ++left_drain;
    drain_mode = deferred = false;
  }
  bool deferred_transition_pending() const override { return deferred; }
  void complete_drain_to_live_transition() override {
    ++transitions;
    drain_mode = deferred = false;
  }
  void defer_live_transition() override {
    ++deferrals;
    deferred = true;
  }
  void force_drain_exit() override {
    ++forced_exits;
    entries = 0;
    drain_mode = false;
  }
  bool reset_for_connect() override {
    drain_mode = false;
    return std::exchange(entries, 0) > 0;
  }
  void close_shutdown() override { ++shutdowns; }
  std::uint64_t signal_epoch() const override { return epoch; }
  zadazi::runtime::Task<std::expected<void, std::string>> flush_signal_cache() override {
    ++flushes;
    if (hang) {
      auto listener = release.listen();
      co_await listener.wait();
    }
    if (!flush_ok) co_return std::unexpected(std::string("disk full"));
    co_return std::expected<void, std::string>{};
  }
  zadazi::runtime::Task<void> reset_signal_cache() override {
    ++resets;
    ++epoch;
    co_return;
  }
  void trim_signal_cache_if_clean() override { ++trims; }
  void flush_buffered_offline_receipts() override { ++receipts_flushed; }
  void drop_buffered_offline_receipts() override { ++receipts_dropped; }
};

class NoDial final : public transport::TransportFactory {
 public:
  boost::asio::awaitable<std::expected<transport::Connection, transport::TransportError>> create() override {
    co_return std::unexpected(transport::TransportError{"WebSocket connect failed", "connection refused"});
  }
};

struct VirtualClient {
  std::shared_ptr<zadazi::runtime::TestRuntime> rt = std::make_shared<zadazi::runtime::TestRuntime>();
  LogCapture logs;
  StoreOnDisk disk{rt, [this](auto task) { return rt->run(std::move(task)); }};
  std::shared_ptr<Client> client;
  std::shared_ptr<FakeDurability> batch = std::make_shared<FakeDurability>();
  std::shared_ptr<EventLog> events = std::make_shared<EventLog>();
  SubscriptionHandle subscription;

  explicit VirtualClient(std::uint32_t workers = 2) {
    EXPECT_TRUE(disk.pm);
    ClientOptions options;
    options.worker_count = workers;
    ClientBuilder b;
    b.runtime(rt)
        .persistence_manager(disk.pm)
        .transport_factory(std::make_shared<NoDial>())
        .http_client(std::make_shared<FakeHttp>())
        .options(std::move(options));
    client = *b.build();
    install_inbound_durability(*client, batch);
    subscription = client->event_bus_ptr()->subscribe_handle(EventMask::all(), events);
  }
  ~VirtualClient() {
    if (client) client->shutdown();
    batch->release.notify_all();
    rt->run_until_idle();
  }

  // A stanza worker holding one permit of the current gate until the returned event is notified.
  std::shared_ptr<zadazi::runtime::Event> hold_permit() {
    auto done = std::make_shared<zadazi::runtime::Event>();
    rt->spawn_detached([](std::shared_ptr<zadazi::runtime::AsyncSemaphore> gate,
                          std::shared_ptr<zadazi::runtime::Event> until) -> zadazi::runtime::Task<void> {
      auto listener = until->listen();
      auto permit = co_await gate->acquire(1);
      co_await listener.wait();
    }(client->processing_gate().semaphore, done));
    rt->run_until_idle();
    return done;
  }

  [[nodiscard]] std::uint64_t generation() const { return client->lifecycle().generation_cell()->load(); }
};

}  // namespace orvalis::client::testing
