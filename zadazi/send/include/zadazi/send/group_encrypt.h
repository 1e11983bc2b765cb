// A group or status message encrypted once with the own sender key of (chat, sending address): the key is
// created when none is usable, its distribution message goes pairwise to the devices that lack it (in a
// <participants> child of the same stanza), and the <message> carries the "skmsg" <enc>, the participant
// hash and the addressing mode. Lock order: the targets' session locks, then the sender key's setup lock
// (session setup only), then the sender key's own lock (key work and the encryption).
#pragma once

#include <zadazi/runtime/runtime.h>

#include <array>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "zadazi/base/dyn_error.h"
#include "zadazi/binary/jid.h"
#include "zadazi/binary/node.h"
#include "zadazi/group_routing/routing_info.h"
#include "zadazi/send/client_context.h"
#include "zadazi/send/dm_fanout.h"
#include "zadazi/send/resolved_devices.h"

namespace zadazi::send {

struct GroupEncryptRequest {
  // Devices that must get the distribution message, used as given; an empty list counts as none.
  std::optional<std::vector<binary::Jid>> targets{};
  const group_routing::GroupRoutingInfo& routing;
  const binary::Jid& own_pn;
  std::optional<binary::Jid> own_lid{};
  const binary::Jid& chat;  // a group, or the status broadcast
  const message_schema::Message& message;
  std::string_view id;
  std::span<const binary::Node> extra_nodes{};
  const message_schema::ADVSignedDeviceIdentity* adv_identity = nullptr;
  const ResolvedDevices* resolved = nullptr;
  std::optional<EditAttribute> edit{};
  std::optional<std::span<const std::uint8_t>> encoded{};
  bool resolve_from_participants = false;  // no targets given: every participant's devices
  bool distribution_required = false;      // distribution failures are errors (the status resend)
};

struct GroupEncryptOutput {
  binary::Node node;
  std::vector<binary::Jid> tracked_targets;     // the targets without undelivered primaries
  std::vector<std::string> stale_device_users;  // users whose device lists need a refresh
  binary::Jid own_sending;
  std::optional<std::string> phash;
  std::optional<std::array<std::uint8_t, 32>> message_secret;
};

[[nodiscard]] runtime::Task<std::expected<GroupEncryptOutput, base::DynError>> encrypt_group_message(
    runtime::Runtime& runtime, ClientContext& context, SendStores& stores, GroupEncryptRequest request);

// The list operations of the group send.
// Each participant without device part; a mapped LID as its phone-number user.
[[nodiscard]] std::vector<binary::Jid> participant_query_jids(const group_routing::GroupRoutingInfo& routing);
// Drops entries with the sender's user and device, and hosted devices.
void exclude_sender_and_hosted(std::vector<binary::Jid>& devices, const binary::Jid& sender);
// Drops primary devices that did not receive a copy.
void drop_undelivered_primaries(std::vector<binary::Jid>& devices, std::span<const binary::Jid> received);
// The users of the devices not excluded (with the phone-number user of a mapped LID in a LID group).
[[nodiscard]] std::vector<std::string> stale_device_users(std::span<const binary::Jid> devices,
                                                          std::span<const binary::Jid> excluded,
                                                          const group_routing::GroupRoutingInfo& routing);
[[nodiscard]] std::vector<std::string> stale_users_for_outcome(bool prekeys_rejected,
                                                               std::span<const binary::Jid> rejected_devices,
                                                               std::span<const binary::Jid> targets,
                                                               std::span<const binary::Jid> received,
                                                               const group_routing::GroupRoutingInfo& routing);

}  // namespace zadazi::send
