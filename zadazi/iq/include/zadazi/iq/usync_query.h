// The user-sync query model every user-sync request is built from: the protocols asked for (with their
// data), the users asked about, the mode and the context; the rules a well-formed query obeys; the
// request it is written as; and the three requests the client sends (device lists, LIDs, contact lookup).
// The builders never fail: their queries satisfy the rules by construction. Queries callers assemble
// themselves go through `validate_usync_query` first.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "zadazi/binary/jid.h"
#include "zadazi/binary/node.h"
#include "zadazi/iq/info_query.h"
#include "zadazi/iq/usync_errors.h"
#include "zadazi/iq/usync_protocol.h"

namespace zadazi::iq {

enum class UsyncFeature : std::uint8_t {
  Document,
  Encrypt,
  EncryptBlist,
  EncryptContact,
  EncryptGroupGen2,
  EncryptImage,
  EncryptLocation,
  EncryptUrl,
  EncryptV2,
  Voip,
  MultiAgent,
};
[[nodiscard]] std::string_view wire_name(UsyncFeature feature) noexcept;
[[nodiscard]] std::optional<UsyncFeature> usync_feature_from_wire(std::string_view text) noexcept;

enum class UsyncMode : std::uint8_t { Query, Full, Delta };
enum class UsyncContext : std::uint8_t { Interactive, Background, Message, Voip };
[[nodiscard]] std::string_view wire_name(UsyncMode mode) noexcept;
[[nodiscard]] std::string_view wire_name(UsyncContext context) noexcept;

// The order of the protocols as a query names them; the reply's per-user results carry the same tags.
enum class UsyncProtocolResultTag : std::uint8_t {
  Contact,
  Devices,
  Status,
  TextStatus,
  DisappearingMode,
  Business,
  Picture,
  Lid,
  Username,
  Bot,
  Feature,
};
[[nodiscard]] std::string_view wire_name(UsyncProtocolResultTag tag) noexcept;
[[nodiscard]] std::optional<UsyncProtocolResultTag> usync_result_tag_from_wire(std::string_view text) noexcept;
[[nodiscard]] std::optional<UsyncProtocolKind> usync_kind_from_wire(std::string_view text) noexcept;
[[nodiscard]] UsyncProtocolKind kind_of(UsyncProtocolResultTag tag) noexcept;

struct UsyncProtocol {
  UsyncProtocolResultTag tag = UsyncProtocolResultTag::Devices;
  bool lid_addressing = false;         // contact only
  std::vector<UsyncFeature> features;  // feature only, in request order

  static UsyncProtocol contact(bool lid_addressing) { return {UsyncProtocolResultTag::Contact, lid_addressing, {}}; }
  static UsyncProtocol feature(std::vector<UsyncFeature> features) {
    return {UsyncProtocolResultTag::Feature, false, std::move(features)};
  }
  static UsyncProtocol of(UsyncProtocolResultTag tag) { return {tag, false, {}}; }
  [[nodiscard]] UsyncProtocolKind kind() const noexcept { return kind_of(tag); }
  friend bool operator==(const UsyncProtocol&, const UsyncProtocol&) = default;
};

// What the client already knows of a user's device list.
struct UsyncDeviceSync {
  std::optional<std::int64_t> ts{};
  std::optional<std::int64_t> expected_ts{};
  std::optional<std::string> device_hash{};
  friend bool operator==(const UsyncDeviceSync&, const UsyncDeviceSync&) = default;
};

struct UsyncUser {
  std::optional<binary::Jid> jid{};
  std::optional<binary::Jid> pn_jid{};     // on the phone-number server
  std::optional<binary::Jid> known_lid{};  // on the LID server
  std::optional<std::string> phone{};      // "+" and digits
  std::optional<std::string> username{};
  std::optional<std::string> username_pin{};
  std::optional<std::string> contact_type{};
  std::optional<std::string> persona_id{};
  std::optional<std::vector<std::uint8_t>> tc_token{};
  std::optional<UsyncDeviceSync> device_sync{};
  friend bool operator==(const UsyncUser&, const UsyncUser&) = default;
};

struct UsyncQuery {
  std::vector<UsyncProtocol> protocols;
  std::vector<UsyncUser> users;
  UsyncMode mode = UsyncMode::Query;
  UsyncContext context = UsyncContext::Interactive;
  friend bool operator==(const UsyncQuery&, const UsyncQuery&) = default;
};

// The query-level rules first, then each user's in user order.
[[nodiscard]] std::expected<void, UsyncQueryError> validate_usync_query(const UsyncQuery& query, std::string_view sid);

// The user element's children, at most one per protocol, in protocol order.
[[nodiscard]] std::vector<binary::Node> usync_user_children(std::span<const UsyncProtocol> protocols,
                                                            const UsyncUser& user);

// A get in namespace "usync" to the server: <usync sid mode context index="0" last="true"><query>..</query>
// <list><user ..>..</user>..</list></usync>. Checks nothing.
[[nodiscard]] InfoQuery usync_query_node(const UsyncQuery& query, std::string_view sid);

// A device list the client already holds for a user.
struct KnownDeviceList {
  binary::Jid jid;
  std::string hash;
  std::int64_t ts = 0;
};

// Device lists: devices only, mode "query", context "message"; hosted addresses asked for under their base
// server, the known lists looked up under the address as given (agent ignored on user servers).
[[nodiscard]] UsyncQuery device_list_query(std::span<const binary::Jid> users, std::span<const KnownDeviceList> known);
[[nodiscard]] InfoQuery build_usync_query(std::span<const binary::Jid> users, std::span<const KnownDeviceList> known,
                                          std::string_view sid);

// LIDs: lid only, mode "query", context "background".
[[nodiscard]] InfoQuery build_usync_request(std::span<const binary::Jid> users, std::string_view sid);

struct ContactLookupEntry {
  binary::Jid jid;
  std::optional<std::string> known_lid_user;  // used for phone-number entries only
};

// Contact lookup: contact, lid, business, username (contact left out with `without_contact`, meant for
// lookups without phone-number entries); mode "query", context "interactive".
[[nodiscard]] InfoQuery build_contact_lookup_query(std::span<const ContactLookupEntry> entries, bool without_contact,
                                                   std::string_view sid);

// The address a query asks about: device 0; agent 0 on the user servers.
[[nodiscard]] binary::Jid usync_normalised(const binary::Jid& jid);

}  // namespace zadazi::iq
