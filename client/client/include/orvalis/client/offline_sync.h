// Offline sync: after each login the server first delivers the backlog that reached the account while it
// was away. This module ends that phase for one connection generation and lets operations wait for the
// end. The end is published in two steps: a completion claims the generation and starts a tail task that
// commits the inbound drain; only after that commit is the sync marked done, OfflineSyncFinished
// published and every waiter woken. Work of a retired generation changes nothing of the newer connection.
//
// Generation markers hold g + 1 (0: none yet) and are only ever raised, by compare-and-swap.
#pragma once

#include <zadazi/runtime/runtime.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>

namespace orvalis::client {

class Client;

inline constexpr std::chrono::seconds kOfflineSyncWaitLimit{60};

enum class TailResult : std::uint8_t { NotDurable = 0, Durable = 1, NoTailCommit = 2 };

// Raises `marker` to g + 1 (saturating); false when it already was there or above.
bool raise_generation_marker(std::atomic<std::uint64_t>& marker, std::uint64_t generation) noexcept;
// min(processed, 2^31 - 1), as events and completions carry it.
[[nodiscard]] std::uint32_t clamp_offline_count(std::uint64_t count) noexcept;

[[nodiscard]] bool offline_sync_done(const Client& client) noexcept;

// Waits until the phase is over, at most 60 s, after which it forces the end itself (and then waits up to
// 60 s more for the tail). The caller only learns that waiting longer is pointless.
[[nodiscard]] zadazi::runtime::Task<void> wait_offline_sync(std::shared_ptr<Client> client);

// Ends the phase of `generation` once: the first completion claims it and spawns the tail.
[[nodiscard]] zadazi::runtime::Task<void> complete_offline_sync(std::shared_ptr<Client> client,
                                                                std::uint64_t generation, std::uint32_t processed);

// Publishes the end (the caller holds the finish lock): done flag, withheld receipts released or dropped,
// OfflineSyncFinished, waiters woken.
void finish_offline_sync(Client& client, std::uint64_t generation, std::uint32_t processed, TailResult result);

// The connection of `generation` ends: an unfinished backlog is reported as interrupted (the server
// redelivers what was never acknowledged).
void note_interrupted_offline_resume(Client& client, std::uint64_t generation);

}  // namespace orvalis::client
