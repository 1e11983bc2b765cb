// The end-to-end send: one request validated, given its id and time, routed to the path that prepares its
// stanza (a peer send to one own device, a group-direct fan-out, a group send, a direct message), then the
// common tail every path returns into: the Signal state made durable, the connection check of group sends,
// the acknowledgement expectation, the final touches on the stanza, the write and the after-send steps.
// The send is complete when the socket's sender task has written the frame; the server's acknowledgement
// is matched later by the router. Errors are erased; send_entry.h classifies them for callers.
#pragma once

#include <zadazi/runtime/runtime.h>

#include <array>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "orvalis/send/send_request.h"
#include "zadazi/base/bytes.h"
#include "zadazi/base/dyn_error.h"
#include "zadazi/binary/jid.h"
#include "zadazi/binary/node.h"

namespace orvalis::client {
class Client;
}

namespace orvalis::send {

// What a successful end-to-end send hands back.
struct SendOutcome {
  std::string message_id;
  zadazi::binary::Jid chat;                  // the routed recipient
  std::vector<zadazi::binary::Jid> devices;  // the devices the stanza carries a copy for
  std::optional<std::string> phash;
};

// What the direct path hands to the per-device encryption, which lays out the <message> node.
struct DirectFanoutInput {
  zadazi::binary::Jid own_pn;
  std::optional<zadazi::binary::Jid> own_lid;
  zadazi::binary::Jid routing_jid;
  std::vector<zadazi::binary::Node> extra_children;
  std::string message_id;
  std::shared_ptr<const message_schema::Message> message;
  std::vector<zadazi::binary::Jid> devices;
  std::optional<EditKind> edit_kind;
  std::optional<zadazi::base::Bytes> plaintext;  // the encoding, when the message has no context info
};
struct DirectFanoutOutput {
  zadazi::binary::Node stanza;
  std::optional<std::string> phash;
  std::vector<zadazi::binary::Jid> skipped;
  std::optional<std::array<std::uint8_t, 32>> message_secret;
};
// The core's direct fan-out, run while the send holds the devices' session locks.
using DirectFanout = std::function<zadazi::runtime::Task<std::expected<DirectFanoutOutput, zadazi::base::DynError>>(
    client::Client&, DirectFanoutInput)>;

// The send path's collaborators below the client; a test may give its own encryption.
struct SendPath {
  DirectFanout direct_fanout;
};
// The core's own encryption, over the client's Signal stores.
[[nodiscard]] const SendPath& default_send_path();

[[nodiscard]] zadazi::runtime::Task<std::expected<SendOutcome, zadazi::base::DynError>> send_message_impl(
    client::Client& client, E2eSendRequest request, const SendPath& path = default_send_path());

// The session locks of the devices, taken in list order; released when the result is dropped.
[[nodiscard]] zadazi::runtime::Task<std::shared_ptr<void>> lock_device_sessions(
    client::Client& client, std::vector<zadazi::binary::Jid> devices);

// Every companion's user address (device 0, hosted servers as their plain kinds) appended, then sorted by
// address order without duplicates.
void extend_with_user_jids_of_devices(std::vector<zadazi::binary::Jid>& jids);

}  // namespace orvalis::send
