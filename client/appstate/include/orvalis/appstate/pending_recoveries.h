// The requests for a collection's snapshot sent to the primary device, one per collection: written when a
// request goes out, marked when its answer (which names only the request id) arrives, taken out when the
// answer is restored. Times are nanoseconds of the core's clock, given by the caller.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>

namespace orvalis::appstate {

struct PendingRecovery {
  std::string collection;
  std::optional<std::string> request_id;
  std::int64_t requested_at_ns = 0;
  std::uint64_t generation = 0;
  bool answered = false;
};

enum class RecoveryAnswer : std::uint8_t { First, Repeated, Unknown };

struct MarkedRecovery {
  RecoveryAnswer answer = RecoveryAnswer::Unknown;
  std::string collection;  // empty for Unknown
};

class PendingRecoveries {
 public:
  static constexpr std::chrono::seconds kRequestWindow{120};
  static constexpr std::chrono::seconds kAnsweredWindow{900};

  // Writes the entry unless one for the same collection still stands: it does while the connection
  // generation is the same and it is younger than 120 seconds (900 once answered). Whether it was written.
  bool record(PendingRecovery entry, std::int64_t now_ns);
  // The first entry carrying the id: answered now (its age restarting) or already; Unknown otherwise.
  MarkedRecovery mark_answered(std::string_view request_id, std::int64_t now_ns);
  // The collection of the entry carrying the id, removed.
  std::optional<std::string> take(std::string_view request_id);

  [[nodiscard]] const PendingRecovery* find(std::string_view collection) const;
  [[nodiscard]] std::size_t size() const noexcept { return entries_.size(); }

 private:
  PendingRecovery* by_request(std::string_view request_id);
  std::map<std::string, PendingRecovery, std::less<>> entries_;
};

}  // namespace orvalis::appstate
