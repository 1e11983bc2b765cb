// The request of the end-to-end send and the decisions made before any store, cache or network access: the
// validation of the request (in its fixed order, first failure wins), the routing of a status reaction to
// its author, and the choice of the path that prepares the stanza.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "orvalis/send/outgoing_stanza.h"
#include "zadazi/base/dyn_error.h"
#include "zadazi/binary/jid.h"
#include "zadazi/binary/node.h"

namespace message_schema {
struct Message;
}
namespace zadazi::socket {
class NoiseSocket;
}

namespace orvalis::send {

// A recovery send to an own device: the connection it was prepared under and that connection's socket.
struct PeerRecovery {
  std::uint64_t generation = 0;
  std::shared_ptr<zadazi::socket::NoiseSocket> socket;
};

struct E2eSendRequest {
  std::optional<std::int64_t> timestamp;  // seconds; absent: now
  std::vector<zadazi::binary::Node> extra_children;
  std::optional<EditKind> edit_kind;
  std::optional<std::string> message_id;  // absent: generated; empty: refused
  std::optional<PeerRecovery> peer_recovery;
  // Released by the socket's sender task once the write has completed or failed.
  std::shared_ptr<void> write_guard;
  std::optional<std::vector<zadazi::binary::Jid>> group_direct_audience;
  std::optional<std::string>* hash_out = nullptr;
  std::optional<zadazi::binary::Jid>* sender_out = nullptr;
  bool peer = false;
  std::optional<std::array<std::uint8_t, 32>> expected_peer_identity;
  bool group_flag = false;
  bool skip_device_cache = false;
  bool skip_sent_record = false;
  bool group_history_authorized = false;
  std::optional<MessageStanzaType> stanza_type;
  zadazi::binary::Jid to;
  std::shared_ptr<const message_schema::Message> message;
};

enum class SendTarget : std::uint8_t { Peer, GroupDirect, Group, Direct };

// Reserved children, an expected identity outside a peer send, an empty id, group-history content outside
// its API; nothing is touched.
[[nodiscard]] std::expected<void, zadazi::base::DynError> validate_send_request(const E2eSendRequest& request);

struct RoutedRecipient {
  zadazi::binary::Jid jid;
  bool status_reaction = false;
};
// The status broadcast address routes to the reaction's author; a channel is refused; anything else as is.
[[nodiscard]] std::expected<RoutedRecipient, zadazi::base::DynError> route_recipient(
    const zadazi::binary::Jid& to, const message_schema::Message& message);

// First match: a peer send to a non-group, an audience (groups only), a group, a direct message.
[[nodiscard]] std::expected<SendTarget, zadazi::base::DynError> choose_send_target(const E2eSendRequest& request,
                                                                                   const RoutedRecipient& routed);

// The revoke of one's own message in a group names the revoked message's id.
[[nodiscard]] std::optional<std::string> own_revoke_target_id(const message_schema::Message& message);

}  // namespace orvalis::send
