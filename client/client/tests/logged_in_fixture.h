// A real Client logged in to the stand-in on loopback, with every event it publishes recorded.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <condition_variable>
#include <future>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "ops_fixture.h"
#include "orvalis/client/handler_hooks.h"
#include "orvalis/client/routing_state.h"
#include "orvalis/client/run_loop.h"
#include "orvalis/core/client_event.h"
#include "orvalis/core/event_bus.h"
#include "velmora_test/chat_server/chat_server.h"
#include "velmora_test/transport_dial.h"

namespace orvalis::client::testing {

namespace logged_in_detail {
namespace cs = velmora_test::chat_server;
using namespace std::chrono_literals;
using zadazi::runtime::Task;

// The bound of a wait for something that is bound to come: it only ends a failing test, so it is long
// enough for a loaded machine (a cold test program pages its code in from a busy disk).
inline constexpr std::chrono::seconds kArrival{60};

class Events final : public EventHandler {
 public:
  void handle_event(const std::shared_ptr<const ClientEvent>& e) override {
    std::lock_guard lock(mutex_);
    events_.push_back(e);
    cv_.notify_all();
  }
  std::shared_ptr<const ClientEvent> wait_for(EventType type, std::chrono::milliseconds limit, std::size_t nth = 0) {
    std::unique_lock lock(mutex_);
    std::shared_ptr<const ClientEvent> found;
    cv_.wait_for(lock, limit, [&] {
      std::size_t seen = 0;
      for (const auto& e : events_)
        if (e->type == type && seen++ == nth) found = e;
      return found != nullptr;
    });
    return found;
  }
  std::size_t count(EventType type) const {
    std::lock_guard lock(mutex_);
    return static_cast<std::size_t>(
        std::count_if(events_.begin(), events_.end(), [&](const auto& e) { return e->type == type; }));
  }

 private:
  mutable std::mutex mutex_;
  std::condition_variable cv_;
  std::vector<std::shared_ptr<const ClientEvent>> events_;
};

struct LoggedIn {
  std::unique_ptr<cs::ChatServer> server;
  std::optional<testing::OpsRig> rig;
  std::shared_ptr<Events> events = std::make_shared<Events>();
  SubscriptionHandle subscription;
  std::future<RunExit> running;
  std::shared_ptr<cs::Connection> conn;

  explicit LoggedIn(cs::Options server_options = {}) {
    auto s = cs::ChatServer::start(std::move(server_options));
    EXPECT_TRUE(s.has_value());
    server = std::move(*s);
    ClientOptions options;
    options.override_version = kBuiltInClientVersion;
    options.trust_root = TrustRoot{server->root_public_key(), server->root_serial()};
    auto row = persistence::new_device(1'700'000'000'000);
    row.pn = zadazi::binary::Jid("15551230000", zadazi::binary::JidServer::Pn, 0, 7);
    rig.emplace(std::move(row), velmora_test::transport_factory(server->url()), std::move(options));
    subscription = rig->client->event_bus_ptr()->subscribe_handle(EventMask::all(), events);
  }
  ~LoggedIn() {
    (void)rig->runtime->block_on(rig->client->disconnect());
    if (running.valid()) {
      EXPECT_EQ(running.wait_for(kArrival), std::future_status::ready);
    }
    rig->client->shutdown();
    subscription.unsubscribe();
    rig.reset();
    server->stop();
  }
  HandlerHooks& hooks() { return rig->client->routing().hooks; }

  // Runs the client and waits for its login.
  bool start() {
    auto promise = std::make_shared<std::promise<RunExit>>();
    running = promise->get_future();
    rig->runtime->spawn_detached([](std::shared_ptr<Client> c, std::shared_ptr<std::promise<RunExit>> p) -> Task<void> {
      p->set_value(co_await c->run());
    }(rig->client, promise));
    conn = server->wait_connection(0, kArrival);
    return conn && conn->wait_established(kArrival) && events->wait_for(EventType::Connected, kArrival) != nullptr;
  }

  // The server's ack of the stanza with this id, within the limit.
  bool acked(const std::string& id, std::chrono::milliseconds limit = kArrival) {
    return conn->expect(cs::match("ack", {{"id", id}}), limit).has_value();
  }
};

}  // namespace logged_in_detail

using logged_in_detail::Events;
using logged_in_detail::kArrival;
using logged_in_detail::LoggedIn;

}  // namespace orvalis::client::testing
