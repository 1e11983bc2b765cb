// The body of the "ib" stanza (information bulletins about the client's own session), installed in the
// router's ib hook when the client is made. The children are taken in document order: the offline
// backlog's preview starts its pulled delivery (offline_resume.h) and its end marker completes the offline
// sync (offline_sync.h); the known children the client does not act on are logged. Problems with one child
// are logged and the walk goes on; the stanza always counts as handled.
#pragma once

#include <zadazi/runtime/runtime.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string_view>

#include "orvalis/core/client_event.h"

namespace zadazi::binary {
class Node;
}

#include "zadazi/iq/message_words.h"

namespace orvalis::client {

class Client;

using zadazi::iq::InfoBulletinType;

// By exact tag; none for a tag that is not in the list.
[[nodiscard]] std::optional<InfoBulletinType> parse_info_bulletin_type(std::string_view tag) noexcept;

// The seven counts of an "offline_preview" child; absent or unreadable ones are 0.
[[nodiscard]] OfflinePreviewEvent read_offline_preview(const zadazi::binary::Node& preview);

// The body of a received "ib" stanza, which the router's table calls directly; true when it took the stanza.
[[nodiscard]] zadazi::runtime::Task<bool> handle_ib(std::shared_ptr<Client> client, const zadazi::binary::Node& ib);

}  // namespace orvalis::client
