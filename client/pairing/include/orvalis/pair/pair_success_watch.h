// After companion_finish the phone's pair-success must follow within a minute; when it does not, the code
// is written off (its ADV secret replaced) and the application is told to offer a new one, so that the
// code does not sit waiting until its three minutes are up.
#pragma once

#include <orvalis/persistence/persistence_manager.h>
#include <zadazi/runtime/runtime.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

namespace orvalis::pair {

inline constexpr std::chrono::seconds kPairSuccessLimit{60};

class PairSuccessWatchHost {
 public:
  virtual ~PairSuccessWatchHost() = default;
  // Under the session lock: clears the session when it still waits for this reference at this attempt
  // count (and replaces the ADV secret); whether it did.
  virtual zadazi::runtime::Task<bool> write_off_pair_code(std::span<const std::uint8_t> pairing_ref,
                                                          std::uint32_t attempts) = 0;
  virtual void publish_code_refresh(bool force_manual) = 0;
};

struct PairSuccessWatch {
  std::weak_ptr<PairSuccessWatchHost> host;
  zadazi::runtime::Runtime* runtime = nullptr;
  std::shared_ptr<persistence::ShutdownSignal> connection;  // the connection the finish went out on
  std::shared_ptr<persistence::ShutdownSignal> shutdown;
  std::vector<std::uint8_t> pairing_ref;
  std::uint32_t attempts = 0;
  zadazi::runtime::Duration limit = kPairSuccessLimit;
};

// Ends at once when the connection closes or the client shuts down first.
zadazi::runtime::Task<void> watch_for_pair_success(PairSuccessWatch watch);

}  // namespace orvalis::pair
