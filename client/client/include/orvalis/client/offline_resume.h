// Offline resume: the flow control of a non-empty offline backlog. The client pulls it in batches of 200
// (<ib><offline_batch count="200"/></ib>) and asks for the next batch only while its inbound lane keeps
// up: at most 200 granted items unprocessed before a new grant, so never more than two batches in flight.
// An idle watchdog ends the offline sync when no backlog stanza came for 60 s and the lane is empty.
// Everything is bound to the connection generation that armed it.
#pragma once

#include <zadazi/runtime/cancel_token.h>
#include <zadazi/runtime/event.h>
#include <zadazi/runtime/runtime.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>

namespace zadazi::binary {
class Node;
}

namespace orvalis::client {

class Client;

inline constexpr std::uint32_t kOfflineBatchSize = 200;
inline constexpr std::uint64_t kOfflineInFlightLimit = 200;
inline constexpr std::chrono::milliseconds kContinuationDelay{100};
inline constexpr std::chrono::seconds kOfflineIdleTimeout{60};

// The wake signals of the deferred-continuation task; closed when the state it belongs to is dropped.
class ResumeWake {
 public:
  void signal();
  void close();
  enum class Next : std::uint8_t { Signal, Closed };
  // The next signal, or Closed once closed and drained.
  [[nodiscard]] zadazi::runtime::Task<Next> next();

 private:
  std::mutex mutex_;
  std::uint64_t pending_ = 0;
  bool closed_ = false;
  zadazi::runtime::Event event_;
};

struct OfflineResumeState {
  OfflineResumeState(std::uint64_t g, std::uint64_t total) : generation(g), remaining(total) {}
  ~OfflineResumeState() { wake->close(); }
  OfflineResumeState(const OfflineResumeState&) = delete;
  OfflineResumeState& operator=(const OfflineResumeState&) = delete;

  std::shared_ptr<ResumeWake> wake = std::make_shared<ResumeWake>();
  const std::uint64_t generation;
  std::atomic<std::uint64_t> progress{0};
  std::mutex mutex;
  std::uint64_t in_flight = 0;
  std::uint64_t remaining = 0;
  std::uint64_t in_lane = 0;
  bool deferred = false;
  std::atomic<bool> batch_outstanding{true};

  // Under `mutex`: moves up to a batch from remaining to in flight; the grant.
  std::uint64_t grant_locked() noexcept;
  // One backlog item left the lane: frees its slot and, once at most 200 are in flight, grants the batch
  // that was deferred and wakes the continuation task. True when it granted one.
  bool release_one();
};

// Travels with one backlog stanza through the lane; releasing it takes the stanza out of in_lane.
class LaneAdmission {
 public:
  LaneAdmission() = default;
  explicit LaneAdmission(std::shared_ptr<OfflineResumeState> state) noexcept : state_(std::move(state)) {}
  LaneAdmission(LaneAdmission&&) noexcept = default;
  LaneAdmission& operator=(LaneAdmission&& o) noexcept {
    if (this != &o) {
      release();
      state_ = std::move(o.state_);
    }
    return *this;
  }
  ~LaneAdmission() { release(); }
  [[nodiscard]] bool admitted() const noexcept { return state_ != nullptr; }
  void release() noexcept;

 private:
  std::shared_ptr<OfflineResumeState> state_;
};

class OfflineResumeSlot {
 public:
  // The state armed for `generation`, if it is the current one.
  [[nodiscard]] std::shared_ptr<OfflineResumeState> current(std::uint64_t generation) const;
  // A fresh state with the first batch granted, replacing the old one; its wake channel.
  std::shared_ptr<OfflineResumeState> arm(std::uint64_t generation, std::uint64_t total);
  // A backlog stanza (one with an "offline" attribute) enters the lane of the current state.
  [[nodiscard]] LaneAdmission admit(std::uint64_t generation, const zadazi::binary::Node& node) const;
  void disarm();
  // Clears only the armed flag; whether it was set.
  bool disarm_flag() noexcept { return armed_.exchange(false); }
  [[nodiscard]] bool armed() const noexcept { return armed_.load(std::memory_order_acquire); }

 private:
  mutable std::mutex mutex_;
  std::shared_ptr<OfflineResumeState> state_;
  std::atomic<bool> armed_{false};
};

// <ib><offline_batch count="N"/></ib> through send_node; a failure is logged and dropped.
[[nodiscard]] zadazi::runtime::Task<void> request_offline_batch(Client& client, std::uint32_t count);
[[nodiscard]] zadazi::runtime::Task<void> request_next_offline_batch(std::shared_ptr<Client> client,
                                                                     std::uint64_t generation);

// For the ib handler, when the preview announces a non-zero total: arms the slot for the current
// generation, starts the deferred-continuation task and the idle watchdog, requests the first batch.
[[nodiscard]] zadazi::runtime::Task<void> arm_offline_resume(std::shared_ptr<Client> client, std::uint64_t total);

// The lane's accounting of one backlog stanza as it arrives, `owed` being the items the server still owes;
// `release_now` frees its slot at once (a stanza that does not go down the message lane). The first stanza
// of a requested batch schedules the next one.
void note_offline_lane_item(const std::shared_ptr<Client>& client, std::uint64_t owed, bool release_now);
// A message-like backlog stanza of `generation` finished its road: its slot is freed.
void release_offline_item(const Client& client, std::uint64_t generation);
// The guard that keeps a backlog stanza counted in the lane while it waits in its chat's queue; empty for
// a live stanza or when no resume is armed for the current connection.
[[nodiscard]] std::shared_ptr<void> offline_lane_ticket(const Client& client, const zadazi::binary::Node& node);

// The tasks arming starts (exposed for the lane accounting and for tests).
[[nodiscard]] zadazi::runtime::Task<void> continue_offline_resume(std::shared_ptr<Client> client,
                                                                  std::uint64_t generation,
                                                                  std::shared_ptr<ResumeWake> wake,
                                                                  zadazi::runtime::CancelToken token);
[[nodiscard]] zadazi::runtime::Task<void> schedule_continuation_batch(std::shared_ptr<Client> client,
                                                                      std::uint64_t generation);
[[nodiscard]] zadazi::runtime::Task<void> offline_resume_watchdog(std::shared_ptr<Client> client,
                                                                  std::chrono::nanoseconds idle,
                                                                  std::weak_ptr<OfflineResumeState> state,
                                                                  zadazi::runtime::CancelToken token,
                                                                  std::uint64_t generation);

}  // namespace orvalis::client
