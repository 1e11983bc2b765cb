// What a send path hands back to the common tail of the end-to-end send, and the group send's path.
#pragma once

#include <zadazi/runtime/runtime.h>

#include <array>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "orvalis/send/group_repair.h"
#include "orvalis/send/send_request.h"
#include "zadazi/base/dyn_error.h"
#include "zadazi/binary/jid.h"
#include "zadazi/binary/node.h"
#include "zadazi/store/group_cache.h"

namespace orvalis::client {
class Client;
}
namespace orvalis::persistence {
class SenderKeyTracking;
}
namespace orvalis::send {
struct SendPath;
}
namespace message_schema {
struct Message;
}

namespace orvalis::send_internal {

// The devices a group send gave the sender key to, recorded once the stanza is written.
struct SkdmRecipients {
  std::string group;
  std::vector<zadazi::binary::Jid> devices;  // empty when all of them are the account's own
  std::uint64_t topology_version = 0;        // read when the preparation started
  zadazi::store::SharedGroupRoutingInfo routing;
};

struct PreparedSend {
  zadazi::binary::Node stanza;
  zadazi::binary::Jid routing_jid;
  std::optional<zadazi::binary::Jid> sender;
  std::optional<std::array<std::uint8_t, 32>> message_secret;
  std::optional<std::string> phash;
  std::vector<zadazi::binary::Jid> devices;
  std::vector<zadazi::binary::Jid> skipped;
  bool checks_connection = false;  // group and group-direct sends
  bool issue_token_after = false;  // direct sends whose recipient is due a trusted-contact token
  std::optional<SkdmRecipients> skdm;
  std::shared_ptr<void> group_lock;  // the group's sender-key lock, when the preparation took it
  std::shared_ptr<send::RepairPlan> repair_plan;  // group sends: registered with the acknowledgement check
};
using PathResult = std::expected<PreparedSend, zadazi::base::DynError>;

struct GroupArgs {
  zadazi::binary::Jid group;
  std::shared_ptr<const message_schema::Message> message;
  std::string id;
  std::optional<send::EditKind> edit_kind;
  std::vector<zadazi::binary::Node> extra_children;
  bool skip_device_cache = false;
  bool skip_sent_record = false;
};

struct GroupDirectArgs {
  zadazi::binary::Jid group;
  std::shared_ptr<const message_schema::Message> message;
  std::string id;
  std::vector<zadazi::binary::Jid> audience;
  std::optional<send::EditKind> edit_kind;
  std::vector<zadazi::binary::Node> extra_children;
};

// A message in the group's context for chosen members only: one pairwise copy per device of theirs and of
// the account's other devices, no sender key read or changed.
[[nodiscard]] zadazi::runtime::Task<PathResult> group_direct_path(client::Client& client, GroupDirectArgs args,
                                                                  const send::SendPath& path);

// One sender-key ciphertext for the whole group, with distribution copies for the devices that lack the key.
[[nodiscard]] zadazi::runtime::Task<PathResult> group_path(client::Client& client, GroupArgs args);

// After the write: the recipients are recorded as holding the key, unless their device lists changed since
// the preparation read the topology version. Failures are logged.
[[nodiscard]] zadazi::runtime::Task<void> mark_skdm_recipients(client::Client& client, SkdmRecipients recipients);

// The group's own lock around the creation, rotation and distribution of the account's sender key.
[[nodiscard]] zadazi::runtime::Task<std::shared_ptr<void>> lock_group_sender_key(client::Client& client,
                                                                                 const std::string& group);

// Which devices hold the account's sender keys, over the client's store and caches.
[[nodiscard]] persistence::SenderKeyTracking sender_key_tracking(client::Client& client);

}  // namespace orvalis::send_internal
