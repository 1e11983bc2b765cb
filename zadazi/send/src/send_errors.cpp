#include "zadazi/send/send_errors.h"

#include <fmt/core.h>

#include <array>

#include "zadazi/binary/jid.h"

namespace zadazi::send {

FanoutError FanoutError::encryption_failed(std::size_t attempted, base::DynError last) {
  return FanoutError(Kind::EncryptionFailed, attempted, std::move(last));
}

FanoutError FanoutError::unresolved() { return FanoutError(Kind::Unresolved, 0, std::nullopt); }

std::string FanoutError::message() const {
  if (kind_ == Kind::Unresolved) return "no device resolved for the recipient";
  return fmt::format("encryption failed for all {} recipient device(s)", attempted_);
}

std::string FanoutError::debug_string() const {
  if (kind_ == Kind::Unresolved) return "Unresolved";
  std::string out;
  base::DebugStruct(out, "EncryptionFailed")
      .field("attempted", std::to_string(attempted_))
      .field("source", base::redacted_error_text(last_->view()))
      .finish();
  return out;
}

base::ErrorRef FanoutError::source() const noexcept { return last_ ? last_->view() : base::ErrorRef{}; }

std::string RequiredSenderKeyDistributionError::message() const { return "required sender-key distribution failed"; }

std::string RequiredSenderKeyDistributionError::debug_string() const {
  std::string users = "[";
  for (std::size_t i = 0; i < stale_device_users.size(); ++i) {
    if (i > 0) users += ", ";
    binary::append_redacted_jid(users, binary::JidParts{.user = stale_device_users[i]});
  }
  users += "]";
  std::string out;
  base::DebugStruct(out, "RequiredSenderKeyDistributionError")
      .field("source", base::redacted_error_text(cause.view()))
      .field("stale_device_users", users)
      .finish();
  return out;
}

namespace {

constexpr std::array<std::string_view, 9> kRefusalNames{
    "NoOptedInSuccessfulRecipients",
    "SenderNotAuthorized",
    "UnsupportedGroup",
    "AccountPropsUnavailable",
    "GroupMetadataUnavailable",
    "GroupPropsUnavailable",
    "InvalidProperties",
    "SharingDisabled",
    "NoEligibleMessages",
};

}  // namespace

std::string_view debug_string(HistoryRetransmissionRefusal r) noexcept {
  const auto i = static_cast<std::size_t>(r);
  return i < kRefusalNames.size() ? kRefusalNames[i] : std::string_view("Unknown");
}

base::DynError retransmission_not_authorized(HistoryRetransmissionRefusal r) {
  return base::make_error("group history retransmission is no longer authorized: {}", debug_string(r));
}

base::DynError retransmission_policy_changed(HistoryRetransmissionRefusal r) {
  return base::make_error("history retransmission policy changed: {}", debug_string(r));
}

}  // namespace zadazi::send
