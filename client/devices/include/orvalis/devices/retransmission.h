// The checks on a device's request to send a message again, before the retry handler acts on it: the
// request must be well formed, its chat is classified, and it is keyed for the handler's bookkeeping. The
// group-history retransmission asks whether a device belongs to the history's audience. Pure; no state.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "zadazi/binary/jid.h"

namespace zadazi::group_routing {
struct GroupRoutingInfo;
}

namespace orvalis::devices {

enum class RetransmissionClass : std::uint8_t { Direct = 0, Group = 1, Status = 2, Broadcast = 3 };

struct RetransmissionRequestError {
  std::string_view text;  // static
  friend bool operator==(const RetransmissionRequestError&, const RetransmissionRequestError&) = default;
};

inline constexpr std::uint8_t kMaxRetransmissionRetries = 5;

// The first failing check decides.
[[nodiscard]] std::expected<RetransmissionClass, RetransmissionRequestError> validate_retransmission_request(
    const zadazi::binary::Jid& chat, const zadazi::binary::Jid& requester, std::string_view message_id,
    std::uint8_t retry_count, const std::optional<zadazi::binary::Jid>& recipient);

// "chat:id:requester", both addresses in full text form.
[[nodiscard]] std::string retransmission_request_key(const zadazi::binary::Jid& chat, std::string_view message_id,
                                                     const zadazi::binary::Jid& requester);

struct HistoryAudience {
  std::span<const zadazi::binary::Jid> members;
  const zadazi::group_routing::GroupRoutingInfo* aliases = nullptr;  // the group's LID table; none: no aliases
};

// A member device of the audience other than this one; hosted devices never.
[[nodiscard]] bool history_audience_accepts(const zadazi::binary::Jid& device, const HistoryAudience& audience,
                                            const std::optional<zadazi::binary::Jid>& own_pn,
                                            const std::optional<zadazi::binary::Jid>& own_lid);

}  // namespace orvalis::devices
