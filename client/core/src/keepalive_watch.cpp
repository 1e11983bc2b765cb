#include "orvalis/core/keepalive_watch.h"

#include <platform/log/log.h>

namespace orvalis::client {

namespace {

constexpr std::string_view kLog = "Client/Keepalive";

// Nanoseconds since a stamp (time + 1), saturating at 0.
std::uint64_t age_ns(std::uint64_t now_ns, std::uint64_t stamp) {
  const std::uint64_t at = stamp - 1;
  return now_ns > at ? now_ns - at : 0;
}

constexpr std::uint64_t ns(std::chrono::nanoseconds s) {
  return static_cast<std::uint64_t>(std::chrono::nanoseconds(s).count());
}

// A send that no inbound data has followed.
bool unanswered(ActivityReading a) {
  return a.first_send != 0 && (a.last_inbound == 0 || a.last_inbound < a.first_send);
}

bool silent_since_send(std::uint64_t now_ns, ActivityReading a, std::chrono::nanoseconds watchdog) {
  return unanswered(a) && age_ns(now_ns, a.first_send) > ns(watchdog);
}

}  // namespace

KeepaliveWatch::Tick KeepaliveWatch::before_ping(std::uint64_t now_ns, ActivityReading a, std::size_t waiters) {
  if (a.last_inbound != 0 && age_ns(now_ns, a.last_inbound) < ns(timings_.recent_inbound)) {
    if (error_count_ != 0) platform::log::debug(kLog, "Keepalive restored (recent activity).");
    error_count_ = 0;
    failed_without_inbound_ = false;
    return Tick::Rest;
  }
  if (error_count_ != 0 && failed_without_inbound_ && a.first_send == failed_first_send_ &&
      silent_since_send(now_ns, a, timings_.watchdog)) {
    platform::log::warn(kLog, "Watchdog expired after a failed keepalive attempt, forcing reconnect.");
    return Tick::Reconnect;
  }
  inbound_before_ping_ = a.last_inbound;
  if (waiters != 0) {
    if (a.last_inbound != 0 && age_ns(now_ns, a.last_inbound) < ns(timings_.pending_fresh) &&
        !silent_since_send(now_ns, a, timings_.watchdog)) {
      platform::log::debug(kLog, "Skipping routine ping: responses pending");
      return Tick::Skip;
    }
    platform::log::debug(kLog, "Watchdog expired with responses pending; probing before reconnect");
  }
  platform::log::debug(kLog, "Sending keepalive ping");
  return Tick::Ping;
}

KeepaliveWatch::After KeepaliveWatch::after_ping(Outcome outcome, std::uint64_t now_ns, ActivityReading a,
                                                 std::size_t waiters) {
  previous_error_count_ = error_count_;
  switch (outcome) {
    case Outcome::Fatal:
      platform::log::debug(kLog, "Fatal keepalive failure, exiting loop.");
      return After::Exit;
    case Outcome::Failure:
      failed_without_inbound_ = a.first_send != 0 && a.last_inbound == inbound_before_ping_;
      failed_first_send_ = a.first_send;
      if (error_count_ != UINT32_MAX) ++error_count_;
      if (error_count_ >= kKeepaliveMaxFailures) {
        platform::log::warn(kLog, "Keepalive timeout, error count: {}", error_count_);
        platform::log::warn(kLog, "{} consecutive unanswered pings, forcing reconnect.", error_count_);
        return After::Reconnect;
      }
      break;
    case Outcome::Success:
      error_count_ = 0;
      failed_without_inbound_ = false;
      break;
  }
  watchdog_due_ = silent_since_send(now_ns, a, timings_.watchdog);
  if (outcome == Outcome::Failure) {
    platform::log::warn(kLog, "Keepalive timeout, error count: {}", error_count_);
  } else if (previous_error_count_ != 0) {
    platform::log::debug(kLog, "Keepalive restored after {} failure(s).", previous_error_count_);
  }
  if (watchdog_due_) {
    platform::log::warn(kLog,
                        "No inbound data for {:.1f}s after first send; pending response waiters: {}; watchdog "
                        "expired after keepalive attempt, forcing reconnect.",
                        static_cast<double>(age_ns(now_ns, a.first_send)) / 1e9, waiters);
    return After::Reconnect;
  }
  return After::Continue;
}

}  // namespace orvalis::client
