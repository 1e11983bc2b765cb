#include "orvalis/devices/retransmission.h"

#include <algorithm>

#include "zadazi/group_routing/routing_info.h"

namespace orvalis::devices {

using zadazi::binary::Jid;
using zadazi::binary::JidServer;

namespace {

constexpr bool is_user_server(JidServer s) noexcept {
  constexpr std::uint32_t kUserServers = 0x263;  // phone user, LID, hosted, hosted LID, bot
  const auto bit = static_cast<std::uint32_t>(s);
  return bit < 32 && ((kUserServers >> bit) & 1u) != 0;
}

constexpr bool is_pn_or_lid(JidServer s) noexcept { return s == JidServer::Pn || s == JidServer::Lid; }

bool same_device(const Jid& a, const std::optional<Jid>& b) noexcept {
  return b && a.user.view() == b->user.view() && a.device == b->device;
}

bool same_user_text(const Jid& a, const std::optional<Jid>& b) noexcept { return b && a.user.view() == b->user.view(); }

}  // namespace

std::expected<RetransmissionClass, RetransmissionRequestError> validate_retransmission_request(
    const Jid& chat, const Jid& requester, std::string_view message_id, std::uint8_t retry_count,
    const std::optional<Jid>& recipient) {
  using E = RetransmissionRequestError;
  if (chat.user.view().empty() || requester.user.view().empty())
    return std::unexpected(E{"retransmission JIDs must not be empty"});
  if (message_id.empty()) return std::unexpected(E{"retransmission message ID must not be empty"});
  if (static_cast<std::uint8_t>(retry_count - 1) >= kMaxRetransmissionRetries - 1)
    return std::unexpected(E{"retry count must be in 1..5"});
  static_assert(kMaxRetransmissionRetries == 5, "the retry-count text names the bound");
  if (!is_user_server(requester.server))
    return std::unexpected(E{"retransmission requester must be a user device JID"});

  auto kind = RetransmissionClass::Group;
  if (is_user_server(chat.server)) {
    if (recipient && (recipient->user.view().empty() || !is_user_server(recipient->server)))
      return std::unexpected(E{"retransmission recipient must be a user JID"});
    return RetransmissionClass::Direct;
  } else if (chat.server == JidServer::Group) {
    kind = RetransmissionClass::Group;
  } else if (chat.server == JidServer::Broadcast) {
    const bool status = chat.user.view() == "status";
    if (!is_pn_or_lid(requester.server))
      return std::unexpected(E{status ? "status retransmission requester must be a PN or LID device"
                                      : "broadcast retransmission requester must be a PN or LID device"});
    kind = status ? RetransmissionClass::Status : RetransmissionClass::Broadcast;
  } else {
    return std::unexpected(E{"unsupported retransmission chat class"});
  }
  if (recipient) return std::unexpected(E{"recipient is only valid for direct retransmissions"});
  return kind;
}

std::string retransmission_request_key(const Jid& chat, std::string_view message_id, const Jid& requester) {
  std::string out;
  out.reserve(message_id.size() + 64);
  chat.write_to(out);
  out.push_back(':');
  out.append(message_id);
  out.push_back(':');
  requester.write_to(out);
  return out;
}

bool history_audience_accepts(const Jid& device, const HistoryAudience& audience, const std::optional<Jid>& own_pn,
                              const std::optional<Jid>& own_lid) {
  if (device.device == 99 || device.server == JidServer::Hosted || device.server == JidServer::HostedLid) return false;
  const bool member =
      std::any_of(audience.members.begin(), audience.members.end(),
                  [&](const Jid& entry) {
                    return zadazi::group_routing::matches_with_lid_aliases(entry, device, audience.aliases);
                  }) ||
      same_user_text(device, own_pn) || same_user_text(device, own_lid);
  if (!member) return false;
  return !same_device(device, own_pn) && !same_device(device, own_lid);
}

}  // namespace orvalis::devices
