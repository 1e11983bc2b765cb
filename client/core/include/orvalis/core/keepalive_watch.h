// The keepalive's judgement of one connection, tick by tick: whether the link has been heard from
// recently, whether to ping, and when silence after sends or unanswered pings must force a reconnect, so
// that a silent server can never hold a connection open. The loop around it sleeps, pings and reconnects;
// times are the runtime's monotonic nanoseconds, activity stamps are those plus one (0: none).
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>

namespace orvalis::client {

inline constexpr std::chrono::milliseconds kKeepaliveIntervalMin{15000};
inline constexpr std::uint32_t kKeepaliveJitterMaxMs = 15000;
inline constexpr std::chrono::seconds kKeepaliveRecentInbound{15};
inline constexpr std::chrono::seconds kKeepaliveWatchdog{20};
inline constexpr std::chrono::seconds kKeepalivePendingFresh{30};
inline constexpr std::uint32_t kKeepaliveMaxFailures = 3;

// The sleep before a tick, for a uniform draw of 0 to 15000.
[[nodiscard]] constexpr std::chrono::milliseconds keepalive_interval(std::uint32_t draw) {
  return kKeepaliveIntervalMin + std::chrono::milliseconds(draw > kKeepaliveJitterMaxMs ? kKeepaliveJitterMaxMs : draw);
}

// The keepalive's clock: its sleep between ticks, how long inbound data counts as recent, the silence after
// a send that forces a reconnect, how fresh the link must be to skip a ping while responses are pending,
// and how long a ping waits for its answer. The defaults are the service's; tests shorten them.
struct KeepaliveTimings {
  std::chrono::nanoseconds interval_min = kKeepaliveIntervalMin;
  std::chrono::nanoseconds jitter_max = std::chrono::milliseconds(kKeepaliveJitterMaxMs);
  std::chrono::nanoseconds recent_inbound = kKeepaliveRecentInbound;
  std::chrono::nanoseconds watchdog = kKeepaliveWatchdog;
  std::chrono::nanoseconds pending_fresh = kKeepalivePendingFresh;
  std::chrono::nanoseconds ping_timeout = std::chrono::seconds(20);
};

struct ActivityReading {
  std::uint64_t last_inbound = 0;
  std::uint64_t first_send = 0;
};

class KeepaliveWatch {
 public:
  enum class Tick : std::uint8_t {
    Rest,       // heard from recently: no ping
    Skip,       // responses are pending and the link is fresh enough: no ping
    Ping,       // send the ping now
    Reconnect,  // a failed ping was followed by silence: force a reconnect
  };
  enum class Outcome : std::uint8_t { Success, Failure, Fatal };
  enum class After : std::uint8_t { Continue, Exit, Reconnect };

  KeepaliveWatch() = default;
  explicit KeepaliveWatch(const KeepaliveTimings& timings) : timings_(timings) {}

  // The checks of a tick before its ping. `waiters` is the number of responses the client awaits.
  [[nodiscard]] Tick before_ping(std::uint64_t now_ns, ActivityReading activity, std::size_t waiters);
  // The bookkeeping after a skipped tick.
  void after_skip() { watchdog_due_ = false; }
  // The bookkeeping after a ping, with the activity read again.
  [[nodiscard]] After after_ping(Outcome outcome, std::uint64_t now_ns, ActivityReading activity, std::size_t waiters);

  [[nodiscard]] std::uint32_t error_count() const { return error_count_; }

 private:
  KeepaliveTimings timings_;
  std::uint32_t error_count_ = 0;
  std::uint32_t previous_error_count_ = 0;
  bool failed_without_inbound_ = false;
  std::uint64_t failed_first_send_ = 0;
  bool watchdog_due_ = false;
  std::uint64_t inbound_before_ping_ = 0;
};

}  // namespace orvalis::client
