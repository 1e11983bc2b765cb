// The two repairs of this client's session with a device that sent a retry receipt, run before the resend:
// the registration and base-key check (a changed registration, or a base key unchanged since the second
// retry of one message, deletes the session), and the recreation of the session for a receipt without a key
// bundle (a missing session always; an existing one from the second retry on, at most once an hour per
// device). A deletion only tombstones the session in the Signal cache; the resend that follows finds no
// session and builds a fresh one. Failures of the store never fail the retry: the check is skipped.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "zadazi/base/dyn_error.h"
#include "zadazi/binary/jid.h"
#include "zadazi/binary/node.h"
#include "zadazi/runtime/runtime.h"

namespace orvalis::devices {

inline constexpr std::uint8_t kSaveBaseKeyAtRetry = 2;
inline constexpr std::uint64_t kSessionRecreateIntervalNs = 3'600'000'000'000ull;

// What the repairs read of one session: each part may fail to read on its own.
struct RetrySessionFacts {
  std::expected<std::uint32_t, zadazi::base::DynError> remote_registration_id;
  std::expected<std::vector<std::uint8_t>, zadazi::base::DynError> base_key;  // of the current state
};

// The client's side of the repairs, keyed by the Signal address text of the device.
class RetrySessionSide {
 public:
  virtual ~RetrySessionSide() = default;
  // The device's per-address session lock, shared with the send path; held until the value is dropped.
  virtual zadazi::runtime::Task<std::shared_ptr<void>> lock_session(std::string address) = 0;
  // None: no session.
  virtual zadazi::runtime::Task<std::expected<std::optional<RetrySessionFacts>, zadazi::base::DynError>> load_session(
      std::string address) = 0;
  virtual zadazi::runtime::Task<std::expected<bool, zadazi::base::DynError>> has_session(std::string address) = 0;
  virtual zadazi::runtime::Task<void> delete_session(std::string address) = 0;
  virtual zadazi::runtime::Task<std::expected<void, zadazi::base::DynError>> save_base_key(
      std::string address, std::string message_id, std::vector<std::uint8_t> base_key) = 0;
  // None when no key is saved for the address and message.
  virtual zadazi::runtime::Task<std::expected<std::optional<std::vector<std::uint8_t>>, zadazi::base::DynError>>
  get_base_key(std::string address, std::string message_id) = 0;
  virtual zadazi::runtime::Task<std::expected<void, zadazi::base::DynError>> delete_base_key(
      std::string address, std::string message_id) = 0;
  // Flushes the Signal cache, only logging a failure.
  virtual zadazi::runtime::Task<void> flush_signal_cache_logged(std::string label,
                                                                std::optional<std::string> detail) = 0;
  // The device's last recreation (monotonic nanoseconds); an expired entry is none.
  virtual zadazi::runtime::Task<std::optional<std::uint64_t>> last_recreation(zadazi::binary::Jid device) = 0;
  virtual zadazi::runtime::Task<void> set_last_recreation(zadazi::binary::Jid device, std::uint64_t at) = 0;
  [[nodiscard]] virtual std::uint64_t monotonic_now_ns() = 0;
};

struct RetrySessionRequest {
  zadazi::binary::Jid device;  // the session device
  std::string address;         // its Signal address text
  std::string message_id;
  std::uint8_t retry_count = 1;
  const zadazi::binary::Node& receipt;
};

// The `registration` child's id of a receipt without `keys`: 1 to 4 bytes, big-endian; none otherwise.
[[nodiscard]] std::optional<std::uint32_t> receipt_registration_for_check(const zadazi::binary::Node& receipt);

// What the base-key step did (for the caller's tests and logs).
enum class BaseKeyOutcome : std::uint8_t { Skipped, Nothing, Saved, SaveFailed, Collision, Changed, CheckFailed };

struct RetrySessionCheck {
  bool registration_mismatch = false;  // the session was deleted for it
  BaseKeyOutcome base_key = BaseKeyOutcome::Skipped;
};

// The registration check (receipt without `keys`), then the base-key watch; flushes after a deletion.
[[nodiscard]] zadazi::runtime::Task<RetrySessionCheck> check_retry_session(RetrySessionSide& side,
                                                                           const RetrySessionRequest& request);

// For a receipt without `keys`: the reason of a recreation, none when the session stays.
[[nodiscard]] zadazi::runtime::Task<std::optional<std::string>> recreate_retry_session(
    RetrySessionSide& side, const RetrySessionRequest& request);

}  // namespace orvalis::devices
