// Failures of the per-device encryption fan-out and of group history retransmission. FanoutError and
// RequiredSenderKeyDistributionError convert into DynError and keep their cause as the next link;
// HistoryRetransmissionRefusal has no message of its own and is written by its name.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "zadazi/base/dyn_error.h"

namespace zadazi::send {

class FanoutError {
 public:
  enum class Kind : std::uint8_t { EncryptionFailed, Unresolved };

  // Every recipient device failed; `last` is the last device's failure.
  static FanoutError encryption_failed(std::size_t attempted, base::DynError last);
  static FanoutError unresolved();

  Kind kind() const noexcept { return kind_; }
  std::size_t attempted() const noexcept { return attempted_; }

  // "encryption failed for all {} recipient device(s)", "no device resolved for the recipient"
  std::string message() const;
  // EncryptionFailed { attempted: 3, source: <log-safe cause> }, Unresolved
  std::string debug_string() const;
  base::ErrorRef source() const noexcept;

 private:
  FanoutError(Kind kind, std::size_t attempted, std::optional<base::DynError> last)
      : kind_(kind), attempted_(attempted), last_(std::move(last)) {}
  Kind kind_;
  std::size_t attempted_ = 0;
  std::optional<base::DynError> last_;
};

struct RequiredSenderKeyDistributionError {
  base::DynError cause;                         // why the distribution failed
  std::vector<std::string> stale_device_users;  // users whose device lists were stale

  // "required sender-key distribution failed", whatever the fields hold.
  std::string message() const;
  // The cause in its log-safe form; the users as log-safe tags, since they are phone numbers.
  std::string debug_string() const;
  base::ErrorRef source() const noexcept { return cause.view(); }
};

// Why a group history bundle may no longer be retransmitted.
enum class HistoryRetransmissionRefusal : std::uint8_t {
  NoOptedInSuccessfulRecipients,
  SenderNotAuthorized,
  UnsupportedGroup,
  AccountPropsUnavailable,
  GroupMetadataUnavailable,
  GroupPropsUnavailable,
  InvalidProperties,
  SharingDisabled,
  NoEligibleMessages,
};
[[nodiscard]] std::string_view debug_string(HistoryRetransmissionRefusal r) noexcept;

// "group history retransmission is no longer authorized: {refusal}"
[[nodiscard]] base::DynError retransmission_not_authorized(HistoryRetransmissionRefusal r);
// "history retransmission policy changed: {refusal}"
[[nodiscard]] base::DynError retransmission_policy_changed(HistoryRetransmissionRefusal r);

}  // namespace zadazi::send
