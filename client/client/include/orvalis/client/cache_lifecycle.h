// What the connection lifecycle does with the client's caches: the start-up warm-up of the LID-PN cache and
// letting go of the Signal cache's written entries at teardown. (The keepalive's cleanup ticks run the
// caches' maintenance, with the rest of its background work.)
#pragma once

#include <chrono>
#include <memory>
#include <string_view>

#include "zadazi/runtime/runtime.h"

namespace orvalis::client {

class Client;

inline constexpr std::string_view kCacheLifecycleLog = "orvalis::client::caches";
inline constexpr std::chrono::seconds kReleaseFlushLimit{5};

// Fills the LID-PN cache from the store in the background; the task holds the client until it ends. Nothing
// when the client's store keeps no mappings.
void spawn_lid_pn_warm_up(const std::shared_ptr<Client>& client);

// Flushes the Signal cache and lets go of what the store then holds, so that the next connection reads it
// afresh. A failed or timed-out flush is logged; what it did not write stays cached, as do checked-out
// sessions.
[[nodiscard]] zadazi::runtime::Task<void> release_signal_cache(Client& client);

}  // namespace orvalis::client
