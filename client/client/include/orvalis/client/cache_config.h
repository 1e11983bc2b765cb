// The capacities and time limits of the client's caches and its media memory budget, given to the builder
// (ClientOptions::cache_config). A capacity of 0 stores nothing, except where a cache is raised to 1 (it must hold the
// entry in use); an absent time limit never expires. The device-list, LID-PN and group caches may instead live in an
// outside cache store, with the same time-to-live.
#pragma once

#include <zadazi/runtime/runtime.h>

#include <cstdint>
#include <memory>
#include <optional>

namespace zadazi::store {
class CacheStore;
}

namespace orvalis::client {

struct CacheLimits {
  std::uint64_t capacity = 0;
  std::optional<zadazi::runtime::Duration> time_to_live;
  std::optional<zadazi::runtime::Duration> time_to_idle;
};

struct StoredCacheLimits {
  std::uint64_t capacity = 0;
  std::optional<zadazi::runtime::Duration> time_to_live;
  std::shared_ptr<zadazi::store::CacheStore> store;  // none: in memory
};

// The byte budget of downloads (inbound) and uploads (outbound); unlimited unless `limited`.
struct MemoryBudgetLimits {
  bool limited = false;
  std::uint64_t inbound = 0;
  std::uint64_t outbound = 0;
};

struct CacheConfig {
  // Locks of one Signal address each; raised to 1, a lock in use is never evicted.
  CacheLimits signal_address_locks{4096, std::nullopt, std::nullopt};
  // Locks of one chat each (keyed by the chat address's user part), held the same way.
  CacheLimits chat_locks{4096, std::nullopt, std::nullopt};
  // Sent messages kept in memory for retries (by chat and message id) beside their stored copies: a retry
  // comes within minutes of the send.
  CacheLimits sent_messages{512, std::chrono::minutes(10), std::nullopt};
  // Which devices of a group hold our sender key; expires when idle.
  CacheLimits sender_key_devices{500, std::nullopt, std::chrono::hours(1)};
  StoredCacheLimits device_lists{5000, std::chrono::hours(1), nullptr};
  // The duration is a time-to-idle in memory, a time-to-live in the store.
  StoredCacheLimits lid_pn{10000, std::nullopt, nullptr};
  StoredCacheLimits groups{1000, std::chrono::hours(1), nullptr};
  MemoryBudgetLimits memory_budget;
  // A group send's resolved devices and its sender-key distribution decision, remembered per group while
  // nothing they were made from changed; `device_resolution_caching` off resolves every send afresh. Only
  // capacities: each entry is checked against what it was made from, so neither cache expires by time.
  bool device_resolution_caching = true;
  std::uint64_t group_devices = 1000;
  std::uint64_t skdm_decisions = 1000;
  // devices: the direct-message fan-outs kept (the largest value: unbounded), never expiring; kept only
  // while neither the device-list nor the LID-PN cache lives in an outside store.
  std::uint64_t dm_devices = 5000;
  // Chats whose resend budget is remembered (0 counts as 1, the largest value: unbounded); a chat let go
  // starts with a full budget again.
  std::uint64_t resend_buckets = 1024;
  // The last session recreation per device answering a retry receipt (at most one an hour each).
  CacheLimits session_recreations{4096, std::nullopt, std::nullopt};
  // How long stored sent messages are kept for retries, in seconds; 0 keeps them until taken. The default is
  // the retry window (7 days): a plaintext kept past it serves no retry.
  std::uint64_t sent_message_retention_seconds = 604800;
};

}  // namespace orvalis::client
