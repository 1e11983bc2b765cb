// The core of a resend in answer to a retry receipt: one cached message encrypted again for exactly the one
// device that asked, addressed by its route (direct, group, broadcast list), with the checks that run before
// any encryption so that a refused request never advances a session. The caller (the client) ensures the
// device's session, holds its session locks around this step and commits the Signal cache before it sends.
//
// Also the membership rule of group retries: a retry is answered only for a requester that is a current
// participant, by phone number or by LID through the group's LID aliases; any other requester gets nothing
// and the account's sender key of the group is rotated.
#pragma once

#include <zadazi/runtime/runtime.h>

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>

#include "zadazi/base/dyn_error.h"
#include "zadazi/binary/jid.h"
#include "zadazi/binary/node.h"
#include "zadazi/group_routing/routing_info.h"
#include "zadazi/send/client_context.h"
#include "zadazi/send/group_encrypt.h"

namespace message_schema {
struct Message;
struct ADVSignedDeviceIdentity;
}  // namespace message_schema

namespace zadazi::send {

enum class RetryRoute : std::uint8_t { Direct = 0, Group = 1, Status = 2, BroadcastList = 3 };
enum class RetryAddressingMode : std::uint8_t { Pn = 0, Lid = 1, None = 2 };

struct RetryTarget {
  enum class Kind : std::uint8_t { Direct, Participant };
  Kind kind = Kind::Direct;
  binary::Jid destination;
  std::optional<binary::Jid> recipient;  // Direct
  binary::Jid participant;               // Participant
  RetryAddressingMode mode = RetryAddressingMode::None;
};

inline constexpr std::uint8_t kMaxRetryCount = 5;

// The first broken rule's message ("pairwise retry encryption target must be a user device JID", ...).
[[nodiscard]] std::expected<void, base::DynError> validate_retry_target(const RetryTarget& target,
                                                                        const binary::Jid& device);

struct RetryResendRequest {
  std::string message_id;
  const message_schema::Message& message;
  binary::Jid chat;
  binary::Jid addressee;  // Direct: written as "to"; Group and BroadcastList: as "participant"
  binary::Jid device;     // whose session encrypts the resend
  std::optional<binary::Jid> recipient{};
  std::shared_ptr<const group_routing::GroupRoutingInfo> group_routing{};
  std::optional<std::span<const std::uint8_t>> plaintext{};  // already encoded by the caller
  RetryRoute route = RetryRoute::Direct;
  std::uint8_t retry_count = 1;
};

// The target the request's route gives (a group without routing record is written "pn").
[[nodiscard]] RetryTarget retry_target_for(const RetryResendRequest& request);

// Checks, pre-flight (companion role without an account identity: a pre-key message is refused before the
// session moves), encryption and the stanza of a pairwise route. The status route is refused here: it goes
// through the group encryption with the device as the one required distribution target.
[[nodiscard]] runtime::Task<std::expected<binary::Node, base::DynError>> encrypt_retry_resend(
    SendStores& stores, SendingIdentityRole role, const message_schema::ADVSignedDeviceIdentity* adv_identity,
    const RetryResendRequest& request);

// The status route: the sender-key message again, with the distribution required for `device` alone. Fails
// with "client is not logged in" without an own phone number, "cannot retransmit status without a device
// LID", and "cannot retransmit a status to the sending device itself" for this very device. The caller holds
// the status chat's lock, sends after a commit and records the output's tracked targets and stale users.
[[nodiscard]] runtime::Task<std::expected<GroupEncryptOutput, base::DynError>> encrypt_status_retry(
    runtime::Runtime& runtime, ClientContext& context, SendStores& stores,
    const message_schema::ADVSignedDeviceIdentity* adv_identity, const std::optional<binary::Jid>& own_pn,
    const std::optional<binary::Jid>& own_lid, const group_routing::GroupRoutingInfo& status_routing,
    const RetryResendRequest& request);

// The same user, or a LID whose entry in the group's LID table is the other's phone-number user.
[[nodiscard]] bool jid_matches_with_lid_aliases(const binary::Jid& a, const binary::Jid& b,
                                                const group_routing::GroupRoutingInfo& routing);
// Whether a group retry's requester (a phone-number or LID device) is a current participant; false without
// a routing record.
[[nodiscard]] bool retry_requester_is_participant(const group_routing::GroupRoutingInfo* routing,
                                                  const binary::Jid& requester);

}  // namespace zadazi::send
