// The device lists of a user-sync reply (the query is the general one, `build_usync_query`): each user's
// devices with the signed key-index list that vouches for its companions, and the phone-number / LID
// pairs the reply teaches. The signature is not checked here; the device registry verifies it.
#pragma once

#include <expected>
#include <span>

#include "zadazi/binary/jid.h"
#include "zadazi/binary/node.h"
#include "zadazi/iq/usync_response.h"

namespace zadazi::iq {

// The reply <iq>, read whole and then as device lists (`parse_usync_device_list`).
[[nodiscard]] std::expected<DeviceListResponse, UsyncReplyError> parse_device_list_reply(const binary::Node& reply,
                                                                                         bool strict);

// Every requested user came back with at least one device, under its own address family or under its
// other form as the response's pairs tie them; the first user in request order that did not decides the
// error. The response is handed back unchanged.
[[nodiscard]] std::expected<DeviceListResponse, UsyncReplyError> check_device_list_coverage(
    std::span<const binary::Jid> requested, DeviceListResponse response);

}  // namespace zadazi::iq
