#include "zadazi/iq/usync_devices.h"

#include <fmt/format.h>

#include <algorithm>

namespace zadazi::iq {

using binary::Jid;
using binary::JidServer;

namespace {
std::unexpected<UsyncReplyError> fail(std::string text) { return std::unexpected(UsyncReplyError{std::move(text)}); }
}  // namespace

std::expected<DeviceListResponse, UsyncReplyError> parse_device_list_reply(const binary::Node& reply, bool strict) {
  auto parsed = usync_parse_list(reply);
  if (!parsed) return std::unexpected(std::move(parsed.error()));
  return parse_usync_device_list(std::move(*parsed), strict);
}

namespace {
enum class Family : std::uint8_t { Pn, Lid, Other };
Family family_of(JidServer s) {
  if (s == JidServer::Pn || s == JidServer::Hosted) return Family::Pn;
  if (s == JidServer::Lid || s == JidServer::HostedLid) return Family::Lid;
  return Family::Other;
}
}  // namespace

std::expected<DeviceListResponse, UsyncReplyError> check_device_list_coverage(std::span<const Jid> requested,
                                                                              DeviceListResponse response) {
  const auto paired = [&](std::string_view pn, std::string_view lid) {
    return std::any_of(response.lid_pairs.begin(), response.lid_pairs.end(),
                       [&](const LidPnPair& p) { return p.phone_number == pn && p.lid == lid; });
  };
  for (const Jid& r : requested) {
    const Family rf = family_of(r.server);
    const UserDeviceList* answer = nullptr;
    for (const auto& entry : response.users) {
      const Family ef = family_of(entry.user.server);
      const bool direct =
          entry.user.user.view() == r.user.view() && (rf == Family::Other ? entry.user.server == r.server : ef == rf);
      const bool by_pair =
          !direct && ((rf == Family::Pn && ef == Family::Lid && paired(r.user.view(), entry.user.user.view())) ||
                      (rf == Family::Lid && ef == Family::Pn && paired(entry.user.user.view(), r.user.view())));
      if (direct || by_pair) {
        answer = &entry;
        break;
      }
    }
    const std::string shown = binary::RedactedJid(r).to_string();
    if (answer == nullptr) return fail(fmt::format("device-list response omitted user {}", shown));
    if (answer->devices.empty()) return fail(fmt::format("device-list response returned no devices for {}", shown));
  }
  return response;
}

}  // namespace zadazi::iq
