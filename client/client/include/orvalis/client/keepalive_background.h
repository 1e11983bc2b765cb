// The client's periodic background work, driven by the keepalive's tick: expiry of stored rows and the
// cache sweep about every 12 ticks, storage maintenance every 163, key maintenance every 981. Each piece of
// work is a task of its own that the tick starts and does not wait for; failures are only logged.
#pragma once

#include <zadazi/runtime/runtime.h>

#include <cstdint>

namespace orvalis::store {
class Backend;
}

namespace orvalis::client {

class Client;

inline constexpr std::uint32_t kCleanupPeriod = 12;
inline constexpr std::uint32_t kMaintenancePeriod = 163;
inline constexpr std::uint32_t kKeyMaintenancePeriod = 981;

class BackgroundTicks {
 public:
  struct Due {
    bool cleanup = false, maintenance = false, key = false;
    friend bool operator==(const Due&, const Due&) = default;
  };
  // One tick: each counter rises (saturating) and the ones that reach their period start over.
  Due tick() noexcept;

 private:
  std::uint32_t cleanup_ = 0, maintenance_ = 0, key_ = 0;
};

// Starts the work that is due, each as its own task on the client's runtime; `retention_seconds` is the
// sent-message retention the keepalive read when it started, `generation` its connection's.
void start_background_work(Client& client, const BackgroundTicks::Due& due, std::uint64_t generation,
                           std::uint64_t retention_seconds);

// Expired rows: sent messages older than the retention (none when it is 0), pending inbound entries older
// than 7 days when `pending_inbound` is set, base keys older than an hour, expired message secrets unless
// `msg_secrets` is off (secrets kept without expiry). Every step runs, whatever the one before it did.
[[nodiscard]] zadazi::runtime::Task<void> cleanup_expired_rows(const store::Backend& store, std::int64_t now_seconds,
                                                               std::uint64_t retention_seconds, bool pending_inbound,
                                                               bool msg_secrets = true);
// The client's clean-up with its own settings: the periodic one with pending-inbound expiry, the start-up
// one (run once, by the builder) without.
[[nodiscard]] zadazi::runtime::Task<void> cleanup_expired_rows(std::shared_ptr<Client> client,
                                                               std::uint64_t retention_seconds, bool pending_inbound);
void spawn_startup_cleanup(const std::shared_ptr<Client>& client);
[[nodiscard]] zadazi::runtime::Task<void> storage_maintenance(const store::Backend& store);
// The signed pre-key rotation check while the connection of `generation` is current, then the trusted-
// contact token pruning in every case. Failures are logged only while a driver holds the client and no
// disconnect is expected.
[[nodiscard]] zadazi::runtime::Task<void> key_maintenance(std::shared_ptr<Client> client, std::uint64_t generation);

}  // namespace orvalis::client
