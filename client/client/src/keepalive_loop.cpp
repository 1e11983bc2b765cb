#include "internal/keepalive_loop.h"

#include <platform/log/log.h>

#include <algorithm>
#include <random>

#include "internal/client_impl.h"
#include "orvalis/client/keepalive_background.h"
#include "orvalis/core/keepalive_watch.h"
#include "zadazi/runtime/timeout.h"

namespace orvalis::client {

namespace {

constexpr std::string_view kLog = "Client/Keepalive";

std::chrono::nanoseconds interval_draw(const KeepaliveTimings& t) {
  thread_local std::mt19937_64 gen{std::random_device{}()};
  const auto jitter = std::max<std::int64_t>(0, t.jitter_max.count());
  return t.interval_min + std::chrono::nanoseconds(std::uniform_int_distribution<std::int64_t>(0, jitter)(gen));
}

// The silent connection is given up: its end is published like any other, then the run loop reconnects.
zadazi::runtime::Task<void> force_reconnect(Client& client) {
  {
    std::lock_guard lock(client.impl().disconnect_reason_mutex);
    client.impl().forced_end = DisconnectReason::read_error("keepalive timed out");
  }
  co_await client.reconnect();
}

ActivityReading reading(const ConnectionActivity& a) { return {a.last_inbound(), a.first_send()}; }

zadazi::runtime::Task<void> keepalive_loop(std::weak_ptr<Client> weak, zadazi::runtime::CancelToken token,
                                           std::uint64_t generation) {
  KeepaliveTimings timings;
  BackgroundTicks ticks;
  std::uint64_t retention = 0;
  if (auto client = weak.lock()) {
    retention = client->options().cache_config.sent_message_retention_seconds;
    timings = client->options().keepalive;
  }
  KeepaliveWatch watch(timings);
  for (;;) {
    std::shared_ptr<zadazi::runtime::Runtime> runtime;
    {
      auto client = weak.lock();
      if (!client) co_return;
      runtime = client->runtime();
    }
    auto slept = co_await zadazi::runtime::until_cancelled(token, runtime->sleep(interval_draw(timings)));
    if (!slept) {
      platform::log::debug(kLog, "Shutdown signaled, exiting keepalive loop.");
      co_return;
    }
    auto client = weak.lock();
    if (!client) co_return;
    auto& lifecycle = client->lifecycle();
    if (!(lifecycle.snapshot() & snapshot_bit::TransportUp)) {
      platform::log::debug(kLog, "Not connected, exiting keepalive loop.");
      co_return;
    }
    const auto current = lifecycle.generation_cell()->load();
    if (current != generation) {
      platform::log::debug(kLog, "Connection generation moved on ({} -> {}), exiting keepalive loop.", generation,
                           current);
      co_return;
    }
    start_background_work(*client, ticks.tick(), generation, retention);
    (void)client->routing().waiters->sweep_stale();
    auto& activity = client->activity();
    const auto now = [&] { return static_cast<std::uint64_t>(runtime->now().count()); };
    const std::size_t waiters = pending_response_count(*client);
    switch (watch.before_ping(now(), reading(activity), waiters)) {
      case KeepaliveWatch::Tick::Rest:
        continue;
      case KeepaliveWatch::Tick::Skip:
        watch.after_skip();
        continue;
      case KeepaliveWatch::Tick::Reconnect:
        co_await force_reconnect(*client);
        co_return;
      case KeepaliveWatch::Tick::Ping:
        break;
    }
    auto outcome = KeepaliveWatch::Outcome::Fatal;
    if (lifecycle.snapshot() & snapshot_bit::TransportUp) outcome = co_await send_keepalive_ping(*client);
    switch (watch.after_ping(outcome, now(), reading(activity), pending_response_count(*client))) {
      case KeepaliveWatch::After::Continue:
        break;
      case KeepaliveWatch::After::Exit:
        co_return;
      case KeepaliveWatch::After::Reconnect:
        co_await force_reconnect(*client);
        co_return;
    }
  }
}

}  // namespace

void spawn_keepalive(Client& client, std::uint64_t generation) {
  auto& impl = client.impl();
  auto handle = client.runtime()->spawn(keepalive_loop(client.weak_from_this(), client.connection_token(), generation));
  zadazi::runtime::TaskHandle old;
  {
    std::lock_guard lock(impl.keepalive_mutex);
    old = std::exchange(impl.keepalive, std::move(handle));
  }
  old.abort();
}

void stop_keepalive(Client& client) {
  auto& impl = client.impl();
  zadazi::runtime::TaskHandle old;
  {
    std::lock_guard lock(impl.keepalive_mutex);
    old = std::move(impl.keepalive);
  }
  old.abort();
}

}  // namespace orvalis::client
